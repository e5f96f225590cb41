// Filing a PDB and its module into a symbol store laid out as Microsoft's
// symbol servers are (what WinDbg, Visual Studio and crash reporters look
// up by symbol path):
//   STORE/App.pdb/<GUID as 32 hex digits><age in hex>/App.pdb
//   STORE/App.exe/<TimeDateStamp, 8 hex digits><SizeOfImage in hex>/App.exe
// A file already filed with the same bytes is left alone, so filing the same
// build twice changes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "pdb/PdbWriter.h"

namespace vorna {

// The store key of a module: time stamp (%08X) and size of image (%X).
std::string ModuleStoreKey(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage);

// Raises Exception when a file cannot be filed.
void StoreSymbols(const std::string& store, const std::string& pdbPath, const PdbGuid& guid,
                  std::uint32_t age, const std::string& modulePath);

}  // namespace vorna
