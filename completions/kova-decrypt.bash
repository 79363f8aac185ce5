# bash completion for kova-decrypt

_kova_decrypt() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--recovery --history --yes --help -h --version -V' -- "$cur"))
    return
  fi
  # The first path is a vault directory or a .kova-backup file; the second
  # is the export's directory.
  local i positionals=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -* ]] || positionals=$((positionals + 1))
  done
  compopt -o filenames 2>/dev/null
  if ((positionals == 0)); then
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.kova-backup' -- "$cur"))
  elif ((positionals == 1)); then
    COMPREPLY=($(compgen -d -- "$cur"))
  fi
}
complete -F _kova_decrypt kova-decrypt
