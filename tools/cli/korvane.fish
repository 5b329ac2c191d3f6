# fish completion for korvane: command words, their options and file names.
# Installed as share/fish/vendor_completions.d/korvane.fish.

function __korvane_profiles
    set -l base $XDG_CONFIG_HOME
    test -n "$base"; or set base $HOME/.config
    for file in $base/korvane/*.conf
        basename $file .conf
    end
end

# __korvane_at WORD...: true when the command words given so far are WORD...
# exactly (options and their values left out).
function __korvane_at
    set -l given
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $word
            case --manager --password-file --timeout --profile --config --new-password-file --file --from
                set skip 1
            case '-*'
            case '*'
                set -a given $word
        end
    end
    test "$given" = "$argv"
end

complete -c korvane -f

# Options of every command line, also after the command words.
complete -c korvane -s h -l help -d 'print the help and exit'
complete -c korvane -l version -d "print the tool's and the library's versions"
complete -c korvane -l manager -x -a '(__fish_print_hostnames)' -d "the manager's IPv4 address or host name"
complete -c korvane -l password-file -r -F -d 'read the administrator password from the first line of FILE'
complete -c korvane -l timeout -x -d 'give each exchange with the manager at most SECONDS'
complete -c korvane -l profile -x -a '(__korvane_profiles)' -d 'use the profile NAME'
complete -c korvane -l config -r -F -d 'use the profile in FILE'
complete -c korvane -l output -x -a 'table json jsonl' -d 'print a table, one JSON document, or JSON lines'
complete -c korvane -l json -d 'print JSON instead of text'
complete -c korvane -l quiet -d 'leave out the summaries on standard error'
complete -c korvane -s V -d "print the tool's and the library's versions"
complete -c korvane -l no-prompt -d 'never ask on the terminal'
complete -c korvane -l no-header -d 'print table rows without their header'
complete -c korvane -l verbose -d 'describe every call on standard error'

# The commands.
complete -c korvane -n '__korvane_at' -a users -d 'list, add, rename, re-password and delete user accounts'
complete -c korvane -n '__korvane_at' -a rights -d "show, set and clear a user's rights table; find who holds a right"
complete -c korvane -n '__korvane_at' -a servers -d "the manager's servers"
complete -c korvane -n '__korvane_at' -a version -d "show the library's and the manager's versions"
complete -c korvane -n '__korvane_at' -a key -d 'make a new password key, or check the key setting'
complete -c korvane -n '__korvane_at' -a export -d "write the manager's accounts as a state file (no passwords)"
complete -c korvane -n '__korvane_at' -a diff -d 'show what apply would change, one line a change'
complete -c korvane -n '__korvane_at' -a apply -d "make the manager's accounts match a state FILE"
complete -c korvane -n '__korvane_at' -a console -d 'serve a local web page that shows users against targets and changes them'
complete -c korvane -n '__korvane_at' -a batch -d 'run the commands of FILE, one a line, in one session'
complete -c korvane -n '__korvane_at' -a help -d 'show the help of a command'

complete -c korvane -n '__korvane_at users' -a list -d "list the manager's users"
complete -c korvane -n '__korvane_at users' -a add -d 'add a user, or many with --from'
complete -c korvane -n '__korvane_at users' -a rename -d 'rename a user'
complete -c korvane -n '__korvane_at users' -a passwd -d 'give a user a new password'
complete -c korvane -n '__korvane_at users' -a delete -d 'delete users'
complete -c korvane -n '__korvane_at rights' -a show -d "show a user's rights table"
complete -c korvane -n '__korvane_at rights' -a set -d "replace a user's rights table"
complete -c korvane -n '__korvane_at rights' -a clear -d "empty a user's rights table"
complete -c korvane -n '__korvane_at rights' -a who -d 'list the users that hold a right on TARGET'
complete -c korvane -n '__korvane_at servers' -a list -d "list the manager's servers"
complete -c korvane -n '__korvane_at key' -a new -d 'write a new password key to FILE'
complete -c korvane -n '__korvane_at key' -a check -d 'tell whether the key setting is usable'
complete -c korvane -n '__fish_seen_subcommand_from help' -a 'users rights servers version key export diff apply console batch'

# The options of single commands.
set -l __korvane_new_password '__fish_seen_subcommand_from users; and __fish_seen_subcommand_from add passwd'
complete -c korvane -n $__korvane_new_password -l new-password-file -r -F -d 'read the new password from the first line of FILE'
complete -c korvane -n $__korvane_new_password -l password-stdin -d 'read the new password from standard input'
complete -c korvane -n $__korvane_new_password -l allow-empty-password -d 'accept an empty password'
complete -c korvane -n '__fish_seen_subcommand_from users; and __fish_seen_subcommand_from add' -l from -r -F -d 'add every user of FILE, lines NAME<TAB>PASSWORD'
complete -c korvane -n '__fish_seen_subcommand_from rights; and __fish_seen_subcommand_from set' -l from -r -F -d 'set the tables of FILE, lines NAME TARGET:LEVEL...'
complete -c korvane -n '__fish_seen_subcommand_from rights; and __fish_seen_subcommand_from set' -l file -r -F -d 'read further TARGET:LEVEL entries from FILE'
complete -c korvane -n '__fish_seen_subcommand_from add delete set batch' -l keep-going -d 'run on after a failure and report every one'
complete -c korvane -n '__fish_seen_subcommand_from batch' -F
complete -c korvane -n '__fish_seen_subcommand_from console' -l listen -x -d 'listen on a loopback ADDR:PORT'
complete -c korvane -n '__fish_seen_subcommand_from console' -l open -d 'open the page in the browser'
complete -c korvane -n '__fish_seen_subcommand_from console' -l idle-s -x -d 'log out after SECONDS idle'
complete -c korvane -n '__fish_seen_subcommand_from export diff apply' -l format -x -a 'toml json' -d "the state file's format"
complete -c korvane -n '__fish_seen_subcommand_from export' -l out -r -F -d 'write to PATH (a folder with --managers)'
complete -c korvane -n '__fish_seen_subcommand_from diff apply' -l prune -d 'also delete users the file does not list'
complete -c korvane -n '__fish_seen_subcommand_from diff apply' -l reset-passwords -d 'give listed users a password again'
complete -c korvane -n '__fish_seen_subcommand_from apply' -l dry-run -d 'show the plan and change nothing'
complete -c korvane -n '__fish_seen_subcommand_from apply' -l yes -d 'delete the users the plan deletes without asking'
complete -c korvane -n '__fish_seen_subcommand_from apply' -l allow-empty -d 'apply a file that lists no users with --prune'
complete -c korvane -n '__fish_seen_subcommand_from diff' -l out -r -F -d 'save the plan to PLAN, for apply PLAN'
complete -c korvane -n '__fish_seen_subcommand_from diff apply' -l color -x -a 'auto always never' -d 'colour the plan'
complete -c korvane -n '__fish_seen_subcommand_from diff apply' -l passwords -r -F -d 'NAME<TAB>PASSWORD lines, mode 0600'
complete -c korvane -n '__fish_seen_subcommand_from diff apply' -l generate-passwords -r -F -d 'append generated passwords to OUT'
complete -c korvane -n '__fish_seen_subcommand_from export diff apply who' -l managers -r -F -d 'run on every manager of INVENTORY'
complete -c korvane -n '__fish_seen_subcommand_from export diff apply who' -l parallel -x -d 'at most N managers at once'
