# fish completion for korvane-manager: its commands, each one's options, and
# file names for the options that take a file.
# Installed as share/fish/vendor_completions.d/korvane-manager.fish.

# __korvane_manager_at WORD...: true when the command words given so far
# (the first words that are no option) are WORD... exactly.
function __korvane_manager_at
    set -l given
    for word in (commandline -opc)[2..-1]
        string match -q -- '-*' $word; and break
        set -a given $word
    end
    test "$given" = "$argv"
end

complete -c korvane-manager -f

complete -c korvane-manager -s h -l help -d 'print the help and exit'
complete -c korvane-manager -n '__korvane_manager_at' -s V -l version -d 'print the version and the store schema'
complete -c korvane-manager -n '__korvane_manager_at' -a init -d "create a new store holding the administrator's password hash"
complete -c korvane-manager -n '__korvane_manager_at' -a admin-password -d "change the administrator's password of a store that no manager serves"
complete -c korvane-manager -n '__korvane_manager_at' -a serve -d "answer the library's requests on TCP port 9734"
complete -c korvane-manager -n '__korvane_manager_at' -a servers -d 'edit the server list that the manager hands out'
complete -c korvane-manager -n '__korvane_manager_at' -a check -d "run SQLite's integrity check on the store"
complete -c korvane-manager -n '__korvane_manager_at' -a backup -d 'copy the store into a new file'
complete -c korvane-manager -n '__korvane_manager_at' -a proxy -d "forward the library's connections to a manager and log every frame"

complete -c korvane-manager -n '__korvane_manager_at servers' -a add -d 'add a server'
complete -c korvane-manager -n '__korvane_manager_at servers' -a remove -d 'remove a server'
complete -c korvane-manager -n '__korvane_manager_at servers' -a list -d 'list the servers'

# The store, for every command but proxy.
for words in init admin-password serve 'servers add' 'servers remove' 'servers list' check backup
    complete -c korvane-manager -n "__korvane_manager_at $words" -l db -r -F -d 'the SQLite store'
end
for words in init admin-password serve
    complete -c korvane-manager -n "__korvane_manager_at $words" -l hash-iterations -x -d 'PBKDF2 iterations of the password hash'
end

complete -c korvane-manager -n '__korvane_manager_at init' -l admin-password-file -r -F -d 'file whose first line is the password of admin'
complete -c korvane-manager -n '__korvane_manager_at admin-password' -l new-password-file -r -F -d 'file whose first line is the new password of admin'
complete -c korvane-manager -n '__korvane_manager_at backup' -l to -r -F -d 'the copy, a file that does not exist yet'

set -l serve '__korvane_manager_at serve'
complete -c korvane-manager -n $serve -l listen -x -d 'IPv4 address to listen on (port 9734)'
complete -c korvane-manager -n $serve -l inject -x -a 'delay split-header close-mid-body wrong-command extra-bytes no-reply trickle' -d 'misbehave on purpose: FAULT or FAULT@REQUEST'
complete -c korvane-manager -n $serve -l fault-delay-ms -x -d 'pause of the delay fault'
complete -c korvane-manager -n $serve -l version-bytes -x -d 'version A.B.C.D in the probe reply'
complete -c korvane-manager -n $serve -l rule -x -d 'version rule selector in the probe reply'
complete -c korvane-manager -n $serve -l workers -x -d 'threads accepting connections and answering requests'
complete -c korvane-manager -n $serve -l read-timeout-ms -x -d 'time a client has to send its whole request'
complete -c korvane-manager -n $serve -l max-connections -x -d 'connections open at once'
complete -c korvane-manager -n $serve -l max-pending-per-peer -x -d 'connections of one peer without a whole request yet'
complete -c korvane-manager -n $serve -l session-idle-s -x -d 'seconds after which an unused session ends'
complete -c korvane-manager -n $serve -l sessions-per-peer -x -d 'sessions of one peer address'
complete -c korvane-manager -n $serve -l login-failures -x -d 'failed logins in a row before a delay'
complete -c korvane-manager -n $serve -l login-delay-max-s -x -d "longest delay of a peer address's logins"
complete -c korvane-manager -n $serve -l peer-prefix -x -d 'leading bits of an address that make one peer'
complete -c korvane-manager -n $serve -l trusted-s -x -d 'seconds an address stays trusted after a login'
complete -c korvane-manager -n $serve -l trusted-peers -x -d 'an address or block A.B.C.D/N that is always trusted'
complete -c korvane-manager -n $serve -l login-failures-per-minute -x -d 'failed logins hashed within the window across all peers'
complete -c korvane-manager -n $serve -l login-failure-window-s -x -d 'length of the window of the failed-login budget'
complete -c korvane-manager -n $serve -l hash-threads -x -d 'threads running password hashes'
complete -c korvane-manager -n $serve -l log -r -F -d 'file the log is appended to, reopened on SIGHUP'
complete -c korvane-manager -n $serve -l log-max-bytes -x -d 'bytes of the log file after which request lines stop'
complete -c korvane-manager -n $serve -l log-min-free-bytes -x -d 'free bytes below which request lines stop'
complete -c korvane-manager -n $serve -l log-queue -x -d 'log lines waiting to be written'
complete -c korvane-manager -n $serve -l log-summary-s -x -d 'seconds between the summaries of connections without a request'
complete -c korvane-manager -n $serve -l allow-core-dumps -d 'leave core dumps on'

set -l proxy '__korvane_manager_at proxy'
complete -c korvane-manager -n $proxy -l listen -x -d "IPv4 address to accept the library's connections on"
complete -c korvane-manager -n $proxy -l upstream -x -d 'IPv4 address of the manager to forward to'
complete -c korvane-manager -n $proxy -l log -r -F -d 'file the JSON Lines records are appended to'
complete -c korvane-manager -n $proxy -l summary -d 'at the end, print a table of operations'
complete -c korvane-manager -n $proxy -l mirror-source -d "connect upstream from each client's own address"
complete -c korvane-manager -n $proxy -l max-connections -x -d 'connections held at once'
