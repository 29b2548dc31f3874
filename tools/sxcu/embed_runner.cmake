# Writes OUTPUT, a C++ source defining sxcuRunnerSource() as the text of INPUT.
file(READ ${INPUT} text)
string(FIND "${text}" ")sxcu_runner\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUTPUT}.new
  "// Generated from sxcu_runner.js at build time; edit that file instead.\n"
  "#include \"sxcu/sxcu_conversion.h\"\n\n"
  "namespace tessary {\n\n"
  "std::string_view sxcuRunnerSource() {\n"
  "  static constexpr std::string_view kRunner = R\"sxcu_runner(${text})sxcu_runner\";\n"
  "  return kRunner;\n"
  "}\n\n"
  "}  // namespace tessary\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
