// Filing a PDB and its module into a symbol store laid out as Microsoft's
// symbol servers are (what WinDbg, Visual Studio and crash reporters look
// up by symbol path):
//   STORE/App.pdb/<GUID as 32 hex digits><age in hex>/App.pdb
//   STORE/App.exe/<TimeDateStamp><SizeOfImage>/App.exe
// with the module's key as those servers and their clients spell it: the time
// stamp as 8 upper-case hex digits, the image size in lower-case hex without
// leading zeros (5A1DBA891fe000); a store served from a case-sensitive file
// system or web server answers no other spelling.  A file already filed with
// the same bytes is left alone, so filing the same build twice changes
// nothing.
//
// Earlier versions spelt the image size in upper case (5A1DBA891FE000).
// Filing a module whose folder the store holds under that spelling only
// renames the folder to the documented one (its files stay as they are); a
// store on a case-insensitive file system answered both all along.
#pragma once

#include <cstdint>
#include <string>

#include "pdb/PdbWriter.h"

namespace vorna {

// The store key of a module: time stamp (%08X) and size of image (%x).
std::string ModuleStoreKey(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage);
// The key earlier versions wrote: the size of image in upper case (%08X%X).
std::string LegacyModuleStoreKey(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage);

// Raises Exception when a file cannot be filed.
void StoreSymbols(const std::string& store, const std::string& pdbPath, const PdbGuid& guid,
                  std::uint32_t age, const std::string& modulePath);

}  // namespace vorna
