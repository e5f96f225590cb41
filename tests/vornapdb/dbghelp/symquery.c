/* Asks dbghelp, as a crash reporter does, for the symbol and line of each
 * address of a module:  symquery OUTFILE MODULE ADDRESS...
 * Into OUTFILE (never a pipe: Wine's helper processes keep inherited pipes
 * open), first the dbghelp.dll that answers:
 *   dbghelp PATH
 * then which symbols it loaded (SymGetModuleInfoW64: SymType, PdbUnmatched):
 *   pdb PDB   or   pdb OTHER   each followed by " UNMATCHED" when the PDB's
 *   GUID or age is not the module's;  pdb ? ERROR when it cannot say;
 *   load failed ERROR  (and nothing more) when the module does not load
 * then one line per address:
 *   ADDRESS NAME+DISPLACEMENT FILE:LINE     or   ADDRESS ?? ??:0
 * The same program runs with Wine's dbghelp and with Microsoft's (6.4, of the
 * Debugging Tools of its day), so it keeps to what both know:
 * IMAGEHLP_MODULEW64 in the size it had before MachineType was added (the
 * older dbghelp refuses the newer size), and SYMOPT_INCLUDE_32BIT_MODULES,
 * which Wine needs to load a PE32 module and the older dbghelp ignores. */
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <dbghelp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    FILE* out = _wfopen(argv[1], L"wb");
    if (!out) return 3;
    WCHAR dll[MAX_PATH] = L"?";
    HMODULE self = GetModuleHandleW(L"dbghelp.dll");
    if (self) GetModuleFileNameW(self, dll, MAX_PATH);
    fprintf(out, "dbghelp %ls\n", dll);
    HANDLE process = (HANDLE)(ULONG_PTR)0x1234; /* any value that is not a process: offline use */
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_INCLUDE_32BIT_MODULES |
                  SYMOPT_FAIL_CRITICAL_ERRORS);
    if (!SymInitializeW(process, NULL, FALSE)) return 4;
    DWORD64 base = SymLoadModuleExW(process, NULL, argv[2], NULL, 0, 0, NULL, 0);
    if (!base) {
        fprintf(out, "load failed %lu\n", GetLastError());
        fclose(out);
        return 5;
    }
    IMAGEHLP_MODULEW64 info;
    memset(&info, 0, sizeof info);
    info.SizeOfStruct = offsetof(IMAGEHLP_MODULEW64, MachineType);
    if (SymGetModuleInfoW64(process, base, &info))
        fprintf(out, "pdb %s%s\n", info.SymType == SymPdb ? "PDB" : "OTHER",
                info.PdbUnmatched ? " UNMATCHED" : "");
    else
        fprintf(out, "pdb ? %lu\n", GetLastError());
    for (int i = 3; i < argc; ++i) {
        DWORD64 address = wcstoull(argv[i], NULL, 16);
        char buffer[sizeof(SYMBOL_INFOW) + 512 * sizeof(WCHAR)];
        SYMBOL_INFOW* symbol = (SYMBOL_INFOW*)buffer;
        memset(buffer, 0, sizeof buffer);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
        symbol->MaxNameLen = 512;
        DWORD64 displacement = 0;
        fprintf(out, "%llX ", (unsigned long long)address);
        if (SymFromAddrW(process, address, &displacement, symbol))
            fprintf(out, "%ls+%llu ", symbol->Name, (unsigned long long)displacement);
        else
            fprintf(out, "?? ");
        IMAGEHLP_LINEW64 line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD lineDisplacement = 0;
        if (SymGetLineFromAddrW64(process, address, &lineDisplacement, &line))
            fprintf(out, "%ls:%lu\n", line.FileName, line.LineNumber);
        else
            fprintf(out, "??:0\n");
    }
    SymCleanup(process);
    fclose(out);
    return 0;
}
