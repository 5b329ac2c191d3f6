# Writes OUT, a C++ source that holds the page's FILES (under SOURCE_DIR)
# as the table of page.h: run as cmake -P at build time, so that the
# program reads no file when it serves the page.
set(body "")
set(table "")
set(index 0)
foreach(name ${FILES})
  file(READ ${SOURCE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file_${index}[] = {${bytes} 0};\n")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND table "    {\"/${name}\", \"${type}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by tools/cli/console/embed.cmake from tools/cli/console/page/.
#include \"console/page.h\"

namespace cli::console {

namespace {

${body}
const PageFile FILES[] = {
${table}};

} // namespace

std::span<const PageFile> page_files() { return FILES; }

} // namespace cli::console
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
