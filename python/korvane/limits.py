"""The public limits of the Korvane library.

Generated from include/korvane/korvane.h by python/generate_codes.py; do not
edit, run the generator instead."""

MAX_USERS = 295
MAX_SERVERS = 1024
MAX_RIGHTS_READ = 1024
MAX_RIGHTS_ASSIGN = 3995
MAX_NAME_UNITS = 15
MIN_PASSWORD_UNITS = 6
MAX_PASSWORD_UNITS = 15
MAX_RIGHTS_LEVEL = 2
