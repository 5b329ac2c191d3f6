#compdef korvane
# zsh completion for korvane: command words, their options and file names.
# Installed as share/zsh/site-functions/_korvane.

_korvane_profiles() {
  local -a names
  names=(${XDG_CONFIG_HOME:-$HOME/.config}/korvane/*.conf(N:t:r))
  _describe -t profiles 'profile' names
}

# The options of every command line, also after the command words.
_korvane_globals=(
  '(- *)'{-h,--help}'[print the help and exit]'
  '(- *)'{-V,--version}'[print the tool'\''s and the library'\''s versions]'
  '--manager[the manager'\''s IPv4 address or host name]:address:_hosts'
  '--password-file[read the administrator password from the first line of FILE]:file:_files'
  '--timeout[give each exchange with the manager at most SECONDS]:seconds: '
  '--profile[use the profile NAME]:profile:_korvane_profiles'
  '--config[use the profile in FILE]:file:_files'
  '--output[print a table, one JSON document, or JSON lines]:format:(table json jsonl)'
  '--json[print JSON instead of text]'
  '--quiet[leave out the summaries on standard error]'
  '--keep-going[run on after a failure and report every one]'
  '--no-prompt[never ask on the terminal]'
  '--no-header[print table rows without their header]'
  '--verbose[describe every call on standard error]'
)
_korvane_new_password=(
  '(--password-stdin)--new-password-file[read the new password from the first line of FILE]:file:_files'
  '(--new-password-file)--password-stdin[read the new password from standard input]'
  '--allow-empty-password[accept an empty password]'
)

# _korvane_group DESCRIPTION 'WORD:TEXT'...: completes the command word of a
# group (users, rights, servers), then hands its arguments to _korvane_command.
_korvane_group() {
  local description=$1 curcontext=$curcontext state line ret=1
  shift
  local -a words_of_group
  words_of_group=("$@")
  _arguments -C $_korvane_globals '1:command:->word' '*::argument:->argument' && ret=0
  case $state in
    word) _describe -t commands "$description" words_of_group && ret=0 ;;
    argument) _korvane_command "$service_group $words[1]" && ret=0 ;;
  esac
  return ret
}

# _korvane_command 'GROUP WORD': the options and arguments of one command.
_korvane_command() {
  case $1 in
    'users list'|'servers list'|version) _arguments $_korvane_globals ;;
    'users add') _arguments $_korvane_globals $_korvane_new_password \
                   '--from[add every user of FILE, lines NAME<TAB>PASSWORD]:file:_files' \
                   '--keep-going[with many users, run on after a failure]' '1:user name: ' ;;
    'users rename') _arguments $_korvane_globals '1:user name: ' '2:new name: ' ;;
    'key new') _arguments $_korvane_globals '1:new key file:_files' ;;
    'key check') _arguments $_korvane_globals ;;
    'users passwd') _arguments $_korvane_globals $_korvane_new_password '1:user name: ' ;;
    'users delete') _arguments $_korvane_globals '--keep-going[with many users, run on after a failure]' \
                      '*:user name: ' ;;
    'rights show'|'rights clear') _arguments $_korvane_globals '1:user name: ' ;;
    'rights set') _arguments $_korvane_globals \
                    '--file[read further TARGET:LEVEL entries from FILE]:file:_files' \
                    '--from[set the tables of FILE, lines NAME TARGET:LEVEL...]:file:_files' \
                    '--keep-going[with many users, run on after a failure]' \
                    '1:user name: ' '*:entry (TARGET\:LEVEL): ' ;;
    'rights who') _arguments $_korvane_globals '--managers[inventory]:inventory:_files' \
                    '--parallel[managers at once]:count' '1:target (16 hexadecimal digits): ' ;;
    *) return 1 ;;
  esac
}

_korvane() {
  local curcontext=$curcontext state line ret=1
  local -a commands
  commands=(
    'users:list, add, rename, re-password and delete user accounts'
    'rights:show, set and clear a user'\''s rights table; find who holds a right'
    'servers:the manager'\''s servers'
    'version:show the library'\''s and the manager'\''s versions'
    'key:make a new password key, or check the key setting'
    'export:write the manager'\''s accounts as a state file (no passwords)'
    'diff:show what apply would change, one line a change'
    'apply:make the manager'\''s accounts match a state FILE'
    'console:serve a local web page that shows users against targets and changes them'
    'batch:run the commands of FILE, one a line, in one session'
    'help:show the help of a command'
  )
  _arguments -C $_korvane_globals '1:command:->command' '*::argument:->argument' && ret=0
  case $state in
    command) _describe -t commands 'korvane command' commands && ret=0 ;;
    argument)
      curcontext=${curcontext%:*:*}:korvane-$words[1]:
      local service_group=$words[1]
      case $words[1] in
        users) _korvane_group 'users command' \
                 'list:list the manager'\''s users' 'add:add a user, or many with --from' \
                 'rename:rename a user' 'passwd:give a user a new password' 'delete:delete users' && ret=0 ;;
        rights) _korvane_group 'rights command' \
                  'show:show a user'\''s rights table' 'set:replace a user'\''s rights table' \
                  'clear:empty a user'\''s rights table' \
                  'who:list the users that hold a right on TARGET' && ret=0 ;;
        servers) _korvane_group 'servers command' 'list:list the manager'\''s servers' && ret=0 ;;
        version) _korvane_command version && ret=0 ;;
        key) _korvane_group 'key command' 'new:write a new password key to FILE' \
               'check:tell whether the key setting is usable' && ret=0 ;;
        export) _arguments $_korvane_globals '--format[the format]:format:(toml json)' '--out[file or folder]:path:_files' \
                  '--managers[inventory]:inventory:_files' '--parallel[managers at once]:count' && ret=0 ;;
        diff|apply) _arguments $_korvane_globals '--format[the format]:format:(toml json)' \
                      '--prune[also delete unlisted users]' '--reset-passwords[give listed users a password again]' \
                      '--dry-run[show the plan only (apply)]' '--yes[delete without asking (apply)]' \
                      '--allow-empty[apply a file that lists no users with --prune (apply)]' \
                      '--out[save the plan to PLAN (diff)]:plan:_files' \
                      '--color[colour the plan]:when:(auto always never)' \
                      '--passwords[NAME<TAB>PASSWORD file]:file:_files' \
                      '--generate-passwords[append generated passwords to OUT]:file:_files' \
                      '--managers[inventory]:inventory:_files' '--parallel[managers at once]:count' \
                      '1:state file or saved plan:_files' && ret=0 ;;
        console) _arguments $_korvane_globals '--listen[listen on a loopback ADDR:PORT]:address' \
                   '--open[open the page in the browser]' '--idle-s[log out after SECONDS idle]:seconds' && ret=0 ;;
        batch) _arguments $_korvane_globals '--keep-going[run on after a failure and report every one]' \
                 '1:batch file:_files' && ret=0 ;;
        help) _arguments '*:command word:(users rights servers version export diff apply console batch list add rename passwd delete show set clear who)' \
                && ret=0 ;;
      esac ;;
  esac
  return ret
}

_korvane "$@"
