# Joins the helpers shared by the shipped destinations into one script, so that the installed
# script is one file, as a destination keeps one copy of its source. The script's leading comment
# (its declaration: the lines from the top that are blank or line comments) stays at the top; the
# helpers follow it, then the rest of the script.
#
#   cmake -DSCRIPT=s3.js -DHELPERS=destination-helpers.js -DOUTPUT=joined/s3.js -P join_script.cmake
foreach(variable SCRIPT HELPERS OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "join_script.cmake needs -D${variable}=...")
  endif()
endforeach()
file(READ "${SCRIPT}" script)
file(READ "${HELPERS}" helpers)
string(REGEX MATCH "^([ \t]*(//[^\n]*)?\n)*" leading "${script}")
string(LENGTH "${leading}" leadingLength)
string(SUBSTRING "${script}" ${leadingLength} -1 rest)
get_filename_component(helpersName "${HELPERS}" NAME)
file(WRITE "${OUTPUT}.part"
  "${leading}// ---- The helpers every shipped destination shares (${helpersName}, joined in at build time) ----\n\n"
  "${helpers}\n// ---- The destination's own code ----\n\n${rest}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
