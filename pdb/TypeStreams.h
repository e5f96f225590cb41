// The type streams: TPI holds the one procedure type every procedure uses,
// void () with its empty argument list; IPI holds no records.
#pragma once

#include "platform/ByteIO.h"

namespace vorna {

struct TypeStream {
    ByteString stream;
};

TypeStream BuildTpiStream();
TypeStream BuildIpiStream();

}  // namespace vorna
