#compdef korvane-manager
# zsh completion for korvane-manager: its commands, each one's options, and
# file names for the options that take a file.
# Installed as share/zsh/site-functions/_korvane-manager.

_korvane_manager_help=('(- *)'{-h,--help}'[print the help and exit]')
_korvane_manager_db=('--db[the SQLite store]:store:_files')
_korvane_manager_iterations=('--hash-iterations[PBKDF2 iterations of the password hash]:iterations: ')

# _korvane_manager_command WORDS: the options and arguments of one command.
_korvane_manager_command() {
  case $1 in
    init) _arguments $_korvane_manager_help $_korvane_manager_db $_korvane_manager_iterations \
            '--admin-password-file[file whose first line is the password of admin]:file:_files' ;;
    admin-password) _arguments $_korvane_manager_help $_korvane_manager_db $_korvane_manager_iterations \
                      '--new-password-file[file whose first line is the new password of admin]:file:_files' ;;
    serve) _arguments $_korvane_manager_help $_korvane_manager_db $_korvane_manager_iterations \
             '--listen[IPv4 address to listen on (port 9734)]:address: ' \
             '--inject[misbehave on purpose: FAULT or FAULT@REQUEST]:fault:(delay split-header close-mid-body wrong-command extra-bytes no-reply trickle)' \
             '--fault-delay-ms[pause of the delay fault]:milliseconds: ' \
             '--version-bytes[version A.B.C.D in the probe reply]:version: ' \
             '--rule[version rule selector in the probe reply]:rule: ' \
             '--workers[threads accepting connections and answering requests]:threads: ' \
             '--read-timeout-ms[time a client has to send its whole request]:milliseconds: ' \
             '--max-connections[connections open at once]:connections: ' \
             '--max-pending-per-peer[connections of one peer without a whole request yet]:connections: ' \
             '--session-idle-s[seconds after which an unused session ends]:seconds: ' \
             '--sessions-per-peer[sessions of one peer address]:sessions: ' \
             '--login-failures[failed logins in a row before a delay]:failures: ' \
             '--login-delay-max-s[longest delay of a peer address'\''s logins]:seconds: ' \
             '--peer-prefix[leading bits of an address that make one peer]:bits: ' \
             '--trusted-s[seconds an address stays trusted after a login]:seconds: ' \
             '*--trusted-peers[an address or block A.B.C.D/N that is always trusted]:block: ' \
             '--login-failures-per-minute[failed logins hashed within the window across all peers]:failures: ' \
             '--login-failure-window-s[length of the window of --login-failures-per-minute]:seconds: ' \
             '--hash-threads[threads running password hashes]:threads: ' \
             '--log[file the log is appended to, reopened on SIGHUP]:file:_files' \
             '--log-max-bytes[bytes of the log file after which request lines stop]:bytes: ' \
             '--log-min-free-bytes[free bytes below which request lines stop]:bytes: ' \
             '--log-queue[log lines waiting to be written]:lines: ' \
             '--log-summary-s[seconds between the summaries of connections without a request]:seconds: ' \
             '--allow-core-dumps[leave core dumps on]' ;;
    'servers add') _arguments $_korvane_manager_help $_korvane_manager_db \
                     '1:server name: ' '2:first 32-bit value: ' '3:second 32-bit value: ' ;;
    'servers remove') _arguments $_korvane_manager_help $_korvane_manager_db '1:server name: ' ;;
    'servers list'|check) _arguments $_korvane_manager_help $_korvane_manager_db ;;
    backup) _arguments $_korvane_manager_help $_korvane_manager_db \
              '--to[the copy, a file that does not exist yet]:file:_files' ;;
    proxy) _arguments $_korvane_manager_help \
             '--listen[IPv4 address to accept the library'\''s connections on]:address: ' \
             '--upstream[IPv4 address of the manager to forward to]:address: ' \
             '--log[file the JSON Lines records are appended to]:file:_files' \
             '--summary[at the end, print a table of operations]' \
             '--mirror-source[connect upstream from each client'\''s own address]' \
             '--max-connections[connections held at once]:connections: ' ;;
    *) return 1 ;;
  esac
}

_korvane_manager_servers() {
  local curcontext=$curcontext state line ret=1
  local -a commands
  commands=(
    'add:add a server'
    'remove:remove a server'
    'list:list the servers'
  )
  _arguments -C $_korvane_manager_help '1:command:->word' '*::argument:->argument' && ret=0
  case $state in
    word) _describe -t commands 'servers command' commands && ret=0 ;;
    argument) _korvane_manager_command "servers $words[1]" && ret=0 ;;
  esac
  return ret
}

_korvane-manager() {
  local curcontext=$curcontext state line ret=1
  local -a commands
  commands=(
    'init:create a new store holding the administrator'\''s password hash'
    'admin-password:change the administrator'\''s password of a store that no manager serves'
    'serve:answer the library'\''s requests on TCP port 9734'
    'servers:edit the server list that the manager hands out'
    'check:run SQLite'\''s integrity check on the store'
    'backup:copy the store into a new file'
    'proxy:forward the library'\''s connections to a manager and log every frame'
  )
  _arguments -C $_korvane_manager_help \
    '(- *)'{-V,--version}'[print the version and the store schema]' \
    '1:command:->command' '*::argument:->argument' && ret=0
  case $state in
    command) _describe -t commands 'korvane-manager command' commands && ret=0 ;;
    argument)
      case $words[1] in
        servers) _korvane_manager_servers && ret=0 ;;
        *) _korvane_manager_command $words[1] && ret=0 ;;
      esac ;;
  esac
  return ret
}

_korvane-manager "$@"
