# fish completion for tessary-upload. The command itself says what fits (its internal --complete
# mode): commands, options, destination names, and whether file names fit too. Nothing here reads
# its configuration.
function __tessary_upload_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l answer (command $words[1] --complete $words[2..] "$current" 2>/dev/null)
    or return
    set -q answer[1]; or return
    printf '%s\n' $answer[2..]
    if test "$answer[1]" = files
        __fish_complete_path "$current"
    end
end
complete -c tessary-upload -f -a '(__tessary_upload_complete)'
