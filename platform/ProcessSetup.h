// Process-wide settings a program of the tool makes before it does anything.
#pragma once

namespace vorna {

// Makes writing past a file-size limit (ulimit -f) an ordinary failed write
// rather than the end of the process: the program then reports it, removes
// its temporary file and leaves the module as it was, as for a full disk.
// Systems without such a signal have nothing to do.
void SetUpProcess();

}  // namespace vorna
