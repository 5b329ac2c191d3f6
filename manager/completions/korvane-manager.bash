# bash completion for korvane-manager: its commands, each one's options, and
# file names for the options that take a file.
_korvane_manager() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    case "$prev" in
        --db|--to|--log|--admin-password-file|--new-password-file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --inject)
            local faults="delay split-header close-mid-body wrong-command extra-bytes no-reply trickle"
            mapfile -t COMPREPLY < <(compgen -W "$faults" -- "$cur")
            return ;;
        --hash-iterations|--listen|--upstream|--max-connections|--fault-delay-ms|--version-bytes|--rule|\
        --workers|--read-timeout-ms|--max-pending-per-peer|--session-idle-s|--sessions-per-peer|\
        --login-failures|--login-delay-max-s|--peer-prefix|--trusted-s|--trusted-peers|\
        --login-failures-per-minute|--login-failure-window-s|--hash-threads|--log-max-bytes|--log-min-free-bytes|--log-queue|--log-summary-s)
            return ;;
    esac
    # The command words given so far: the first words that are no option.
    local i command=()
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            -*) break ;;
            *) command+=("${words[i]}") ;;
        esac
    done
    local options=""
    case "${command[*]}" in
        "") options="init admin-password serve servers check backup proxy --help -h --version -V" ;;
        servers) options="add remove list --help -h" ;;
        init) options="--db --admin-password-file --hash-iterations" ;;
        admin-password) options="--db --new-password-file --hash-iterations" ;;
        serve)
            options="--db --listen --inject --fault-delay-ms --version-bytes --rule --workers --read-timeout-ms
                     --max-connections --max-pending-per-peer --session-idle-s --sessions-per-peer --login-failures
                     --login-delay-max-s --peer-prefix --trusted-s --trusted-peers --login-failures-per-minute
                     --login-failure-window-s --hash-threads --log --log-max-bytes --log-min-free-bytes --log-queue --log-summary-s --allow-core-dumps
                     --hash-iterations" ;;
        "servers add"|"servers remove"|"servers list"|check) options="--db" ;;
        backup) options="--db --to" ;;
        proxy) options="--listen --upstream --log --summary --mirror-source --max-connections" ;;
        *) return ;;
    esac
    [[ ${#command[@]} -gt 0 && ${command[*]} != servers ]] && options+=" --help -h"
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _korvane_manager korvane-manager
