# Turns the stored bytes of the start page into a C++ source file.
# -DINPUT=<stored bytes> -DEXPANDED=<page as written> -DBROTLI=<0|1> -DOUTPUT=<.cpp>
file(READ ${INPUT} hex HEX)
file(SIZE ${INPUT} stored_size)
file(SIZE ${EXPANDED} expanded_size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
if(BROTLI)
  set(brotli true)
else()
  set(brotli false)
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from the start page at build time; do not edit.
#include \"context/embedded_data.h\"

namespace belvanto::embedded {

const std::uint8_t kStartPageStored[] = {
  ${bytes}
};
const std::size_t kStartPageStoredSize = ${stored_size};
const std::size_t kStartPageExpandedSize = ${expanded_size};
const bool kStartPageBrotli = ${brotli};

}  // namespace belvanto::embedded
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
