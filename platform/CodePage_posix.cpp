// The MAP files' code page on POSIX systems: Windows-1252.
#include "platform/CodePage.h"

namespace vorna {

char16_t AnsiCharToUnicode(unsigned char byte) noexcept { return Windows1252ToUnicode(byte); }

}  // namespace vorna
