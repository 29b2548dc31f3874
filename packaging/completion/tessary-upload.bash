# bash completion for tessary-upload. The command itself says what fits (its internal --complete
# mode): commands, options, destination names, and whether file names fit too. Nothing here reads
# its configuration.
_tessary_upload() {
  local program=${COMP_WORDS[0]} current=${COMP_WORDS[COMP_CWORD]}
  [[ $program == */* && -x $program ]] || program=tessary-upload
  local -a answer
  mapfile -t answer < <(command "$program" --complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
  COMPREPLY=()
  ((${#answer[@]})) || return 0
  COMPREPLY=("${answer[@]:1}")
  if [[ ${answer[0]} == files ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$current")
  fi
}
complete -F _tessary_upload tessary-upload
