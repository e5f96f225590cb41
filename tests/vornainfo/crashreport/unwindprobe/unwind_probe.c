/* unwind_probe MODULE OUTPUT: the system's unwinder (RtlVirtualUnwind) on
   every function of a 64-bit module's exception directory, at several
   offsets in each, from a synthetic context whose stack is a formula.

   The module is laid out at its section addresses in memory (not loaded:
   nothing of it runs, no relocation is needed since unwinding works in
   RVAs).  The stack is a buffer whose 8-byte slot at address a holds
   StackValue(a); the context's stack pointer lies in its middle and every
   other general register points into it too, so that any of them can
   serve as a frame register.  A read outside the buffer (never expected)
   is caught and the row says "fault".

   Output, one line each, numbers in hex:
     stack BASE SIZE             the buffer
     image BASE                  where the module was laid out
     row RVA ok RIP RSP RBX RBP RSI RDI R12 R13 R14 R15 XMM6.LOW XMM6.HIGH ... XMM15.HIGH
     row RVA fault
   The input context of a row is a function of the buffer's address alone
   (InputContext below); the reader of the output builds the same one. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STACK_SIZE 0x400000u

static unsigned long long StackValue(unsigned long long address) { return 0x5EED000000000000ull ^ address; }

/* Registers of the input context: rsp in the middle, the others spread above it. */
static void InputContext(CONTEXT* c, unsigned long long stack) {
    DWORD64* regs = &c->Rax; /* Rax .. R15 in the unwind codes' order */
    memset(c, 0, sizeof *c);
    c->ContextFlags = CONTEXT_FULL;
    for (int i = 0; i < 16; ++i) regs[i] = stack + STACK_SIZE / 2 + 0x100 + 0x40 * (unsigned)i;
    c->Rsp = stack + STACK_SIZE / 2;
    for (int i = 0; i < 16; ++i) {
        c->FltSave.XmmRegisters[i].Low = 0xA000 + (unsigned)i;
        c->FltSave.XmmRegisters[i].High = 0xB000 + (unsigned)i;
    }
}

static CONTEXT recovery;
static volatile LONG armed, faulted;

static LONG CALLBACK OnFault(EXCEPTION_POINTERS* e) {
    if (!armed) return EXCEPTION_CONTINUE_SEARCH;
    armed = 0;
    faulted = 1;
    *e->ContextRecord = recovery; /* back to just after RtlCaptureContext */
    return EXCEPTION_CONTINUE_EXECUTION;
}

static unsigned char* ReadFileBytes(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* bytes = malloc(*size ? *size : 1);
    if (bytes && fread(bytes, 1, *size, f) != *size) {
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    return bytes;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: unwind_probe MODULE OUTPUT\n");
        return 2;
    }
    size_t size = 0;
    unsigned char* file = ReadFileBytes(argv[1], &size);
    if (!file || size < 0x40) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    IMAGE_NT_HEADERS64* nt = (IMAGE_NT_HEADERS64*)(file + ((IMAGE_DOS_HEADER*)file)->e_lfanew);
    if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        fprintf(stderr, "%s is not a PE32+ module\n", argv[1]);
        return 1;
    }
    unsigned char* image =
        VirtualAlloc(NULL, nt->OptionalHeader.SizeOfImage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    memcpy(image, file, nt->OptionalHeader.SizeOfHeaders);
    IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        DWORD raw = sections[i].SizeOfRawData, virt = sections[i].Misc.VirtualSize;
        DWORD n = raw < virt || virt == 0 ? raw : virt;
        memcpy(image + sections[i].VirtualAddress, file + sections[i].PointerToRawData, n);
    }
    unsigned char* stack = VirtualAlloc(NULL, STACK_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    for (unsigned long long at = 0; at < STACK_SIZE; at += 8)
        *(unsigned long long*)(stack + at) = StackValue((unsigned long long)stack + at);

    FILE* out = fopen(argv[2], "w");
    if (!out) return 1;
    fprintf(out, "stack %llX %X\nimage %llX\n", (unsigned long long)stack, STACK_SIZE,
            (unsigned long long)image);
    AddVectoredExceptionHandler(1, OnFault);

    IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    RUNTIME_FUNCTION* functions = (RUNTIME_FUNCTION*)(image + directory.VirtualAddress);
    const unsigned count = directory.Size / sizeof(RUNTIME_FUNCTION);
    for (unsigned f = 0; f < count; ++f) {
        RUNTIME_FUNCTION* function = &functions[f];
        const DWORD length = function->EndAddress - function->BeginAddress;
        if (length == 0 || function->EndAddress > nt->OptionalHeader.SizeOfImage) continue;
        const unsigned prolog = image[function->UnwindData + 1];
        /* Every offset of the prolog and just after it, the middle, and the
           last 16 bytes (where an epilog usually is). */
        static unsigned char chosen[0x10000];
        const DWORD span = length < sizeof chosen ? length : sizeof chosen;
        memset(chosen, 0, span);
        for (DWORD o = 0; o <= prolog && o < span; ++o) chosen[o] = 1;
        chosen[span / 2] = 1;
        for (DWORD o = span > 16 ? span - 16 : 0; o < span; ++o) chosen[o] = 1;
        for (DWORD o = 0; o < span; ++o) {
            if (!chosen[o]) continue;
            const DWORD rva = function->BeginAddress + o;
            static CONTEXT context;
            InputContext(&context, (unsigned long long)stack);
            context.Rip = (DWORD64)image + rva;
            void* handlerData = NULL;
            DWORD64 establisher = 0;
            faulted = 0;
            RtlCaptureContext(&recovery);
            if (!faulted) {
                armed = 1;
                RtlVirtualUnwind(UNW_FLAG_NHANDLER, (DWORD64)image, (DWORD64)image + rva, function, &context,
                                 &handlerData, &establisher, NULL);
                armed = 0;
            }
            if (faulted) {
                fprintf(out, "row %lX fault\n", (unsigned long)rva);
                continue;
            }
            fprintf(out, "row %lX ok %llX %llX %llX %llX %llX %llX %llX %llX %llX %llX", (unsigned long)rva,
                    context.Rip, context.Rsp, context.Rbx, context.Rbp, context.Rsi, context.Rdi, context.R12,
                    context.R13, context.R14, context.R15);
            for (int x = 6; x < 16; ++x)
                fprintf(out, " %llX %llX", context.FltSave.XmmRegisters[x].Low,
                        (unsigned long long)context.FltSave.XmmRegisters[x].High);
            fputc('\n', out);
        }
    }
    fclose(out);
    return 0;
}
