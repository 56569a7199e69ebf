# Writes OUT, a C++ source defining quarrin::ui::app::<NAME> and <NAME>_size
# with the bytes of IN, or with no bytes when IN does not exist.
#   cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -P embed_file.cmake
set(bytes "")
set(size 0)
if(EXISTS "${IN}")
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()
file(WRITE "${OUT}.tmp"
     "#include <cstddef>\nnamespace quarrin::ui::app {\n"
     "extern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}_size;\n"
     "const unsigned char ${NAME}[] = {${bytes}0};\nconst std::size_t ${NAME}_size = ${size};\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
