/* A 64-bit Windows program that writes its own minidump when it crashes:
   main calls Start, Start calls Compute, Compute calls StoreValue, and
   StoreValue writes through a null pointer.  The unhandled-exception filter
   writes the dump (to the path given as the first argument) with
   MiniDumpWriteDump and ends the process. */
#include <windows.h>
#include <dbghelp.h>

static const char *dumpPath = "crash.dmp";

static LONG WINAPI WriteDump(EXCEPTION_POINTERS *info)
{
    HANDLE file = CreateFileA(dumpPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION exception;
        exception.ThreadId = GetCurrentThreadId();
        exception.ExceptionPointers = info;
        exception.ClientPointers = FALSE;
        MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception, NULL, NULL);
        CloseHandle(file);
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

volatile int *target;
volatile int depth;

__attribute__((noinline)) void StoreValue(int value)
{
    depth = value;
    *target = value;
    depth = 0;
}

__attribute__((noinline)) void Compute(int value)
{
    StoreValue(value * 2);
    depth = 2;
}

__attribute__((noinline)) void Start(int value)
{
    Compute(value + 1);
    depth = 1;
}

int main(int argc, char **argv)
{
    if (argc > 1)
        dumpPath = argv[1];
    SetUnhandledExceptionFilter(WriteDump);
    Start(argc);
    return 0;
}
