# bash completion for korvane: command words, their options and file names.
_korvane() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local globals="--manager --password-file --timeout --profile --config --output --json --no-prompt --no-header --verbose --keep-going --quiet --version --help"
    case "$prev" in
        --password-file|--new-password-file|--file|--from|--config)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --manager|--timeout) return ;;
        --output) mapfile -t COMPREPLY < <(compgen -W "table json jsonl" -- "$cur"); return ;;
        --profile)
            local dir=${XDG_CONFIG_HOME:-$HOME/.config}/korvane
            mapfile -t COMPREPLY < <(compgen -W "$(cd "$dir" 2>/dev/null && for f in *.conf; do [ -e "$f" ] && echo "${f%.conf}"; done)" -- "$cur")
            return ;;
    esac
    # The command words given so far, options and their values left out.
    local i word command=()
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        case "$word" in
            --manager|--password-file|--timeout|--profile|--config|--output|--new-password-file|--file|--from|--format|--out|--passwords|--generate-passwords|--managers|--parallel|--listen|--idle-s) ((i++)) ;;
            -*) ;;
            *) command+=("$word") ;;
        esac
    done
    local options=""
    case "${command[*]}" in
        "") mapfile -t COMPREPLY < <(compgen -W "users rights servers version key export diff apply console batch help $globals" -- "$cur"); return ;;
        users) options="list add rename passwd delete" ;;
        rights) options="show set clear who" ;;
        servers) options="list" ;;
        key) options="new check" ;;
        "key new"*)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        help|help\ *) options="users rights servers version key export diff apply console batch" ;;
        export*) options="--format --out --managers --parallel" ;;
        diff*|apply*)
            options="--format --prune --reset-passwords --passwords --generate-passwords --managers --parallel --color"
            [[ ${command[0]} == apply ]] && options+=" --dry-run --yes --allow-empty"
            [[ ${command[0]} == diff ]] && options+=" --out"
            if [[ $prev == --color ]]; then
                mapfile -t COMPREPLY < <(compgen -W "auto always never" -- "$cur")
                return
            fi
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur"; compgen -f -- "$cur")
            return ;;
        "users add"*) options="--new-password-file --password-stdin --allow-empty-password --from --keep-going" ;;
        "users passwd"*) options="--new-password-file --password-stdin --allow-empty-password" ;;
        "users delete"*) options="--keep-going" ;;
        "rights set"*) options="--file --from --keep-going" ;;
        "rights who"*) options="--managers --parallel" ;;
        console*) options="--listen --open --idle-s" ;;
        batch*)
            options="--keep-going"
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur"; compgen -f -- "$cur")
            return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur")
}
complete -F _korvane korvane
