# Functions with the prolog and epilog shapes x64 unwind data can describe,
# each with unwind information written out by hand (not by the assembler's
# .seh directives, which cannot express chained information, version-2
# epilog codes or every operation): frame registers with offsets (rbp, r12,
# r13), registers saved with moves near and far, large allocations, saved
# XMM registers, an exception handler, machine frames, chained parts, tail
# calls and version-2 epilog codes.  Nothing here runs: the differential
# unwind test lays the DLL out in memory and unwinds its functions.
        .intel_syntax noprefix
        .text

# UNWIND_INFO header; CODE: one unwind code; the offsets are label distances.
.macro UINFO version, flags, prolog, count, register, offset
        .byte (\version | (\flags << 3)), \prolog, \count, (\register | (\offset << 4))
.endm
.macro CODE at, op, info
        .byte \at, (\op | (\info << 4))
.endm
.macro ENTRY begin, end, info
        .section .pdata, "dr"
        .rva \begin, \end, \info
        .text
.endm

# Operations and registers.
.set OP_PUSH, 0
.set OP_LARGE, 1
.set OP_SMALL, 2
.set OP_FPREG, 3
.set OP_SAVE, 4
.set OP_SAVEFAR, 5
.set OP_EPILOG, 6
.set OP_XMM, 8
.set OP_XMMFAR, 9
.set OP_MACHFRAME, 10
.set REG_RBX, 3
.set REG_RBP, 5
.set REG_RSI, 6
.set REG_RDI, 7
.set REG_R12, 12
.set REG_R13, 13
.set REG_R14, 14
.set REG_R15, 15

        .globl DllMain
DllMain:
        mov eax, 1
        ret

# rbp as frame register, offset 0x40, rbx saved relative to the frame base,
# stack moved by alloca after the prolog.
        .p2align 4
fp_offset:
        push rbp
1:      push rsi
2:      push rdi
3:      sub rsp, 0x60
4:      lea rbp, [rsp + 0x40]
5:      mov [rbp + 0x18], rbx
6:      sub rsp, rax
        nop
        mov rbx, [rbp + 0x18]
        lea rsp, [rbp + 0x20]
        pop rdi
        pop rsi
        pop rbp
        ret
fp_offset_end:
        .section .xdata, "dr"
        .p2align 2
fp_offset_info:
        UINFO 1, 0, 6b-fp_offset, 7, REG_RBP, 4
        CODE 6b-fp_offset, OP_SAVE, REG_RBX
        .short 0x58 / 8
        CODE 5b-fp_offset, OP_FPREG, 0
        CODE 4b-fp_offset, OP_SMALL, (0x60/8-1)
        CODE 3b-fp_offset, OP_PUSH, REG_RDI
        CODE 2b-fp_offset, OP_PUSH, REG_RSI
        CODE 1b-fp_offset, OP_PUSH, REG_RBP
        .short 0
        .text
        ENTRY fp_offset, fp_offset_end, fp_offset_info

# r13 as frame register (REX.B forms), offset 0x10.
        .p2align 4
fp_r13:
        push r13
1:      sub rsp, 0x30
2:      lea r13, [rsp + 0x10]
3:      nop
        lea rsp, [r13 + 0x20]
        pop r13
        ret
fp_r13_end:
        .section .xdata, "dr"
        .p2align 2
fp_r13_info:
        UINFO 1, 0, 3b-fp_r13, 3, REG_R13, 1
        CODE 3b-fp_r13, OP_FPREG, 0
        CODE 2b-fp_r13, OP_SMALL, (0x30/8-1)
        CODE 1b-fp_r13, OP_PUSH, REG_R13
        .short 0
        .text
        ENTRY fp_r13, fp_r13_end, fp_r13_info

# r12 as frame register: its lea needs a SIB byte; a displacement of 32 bits.
        .p2align 4
fp_r12:
        push r12
1:      sub rsp, 0x200
2:      lea r12, [rsp + 0xF0]
3:      nop
        lea rsp, [r12 + 0x110]
        pop r12
        ret
fp_r12_end:
        .section .xdata, "dr"
        .p2align 2
fp_r12_info:
        UINFO 1, 0, 3b-fp_r12, 4, REG_R12, 15
        CODE 3b-fp_r12, OP_FPREG, 0
        CODE 2b-fp_r12, OP_LARGE, 0
        .short 0x200 / 8
        CODE 1b-fp_r12, OP_PUSH, REG_R12
        .text
        ENTRY fp_r12, fp_r12_end, fp_r12_info

# Large frames: a 16-bit scaled allocation and a 32-bit one.
        .p2align 4
large16:
        push rbx
1:      sub rsp, 0x12340
2:      nop
        add rsp, 0x12340
        pop rbx
        ret
large16_end:
        .section .xdata, "dr"
        .p2align 2
large16_info:
        UINFO 1, 0, 2b-large16, 3, 0, 0
        CODE 2b-large16, OP_LARGE, 0
        .short 0x12340 / 8
        CODE 1b-large16, OP_PUSH, REG_RBX
        .short 0
        .text
        ENTRY large16, large16_end, large16_info

        .p2align 4
large32:
        sub rsp, 0x100008
1:      mov [rsp + 0x80000], r15
2:      nop
        mov r15, [rsp + 0x80000]
        add rsp, 0x100008
        ret
large32_end:
        .section .xdata, "dr"
        .p2align 2
large32_info:
        UINFO 1, 0, 2b-large32, 6, 0, 0
        CODE 2b-large32, OP_SAVEFAR, REG_R15
        .long 0x80000
        CODE 1b-large32, OP_LARGE, 1
        .long 0x100008
        .text
        ENTRY large32, large32_end, large32_info

# Saved XMM registers, near and far, and a register saved before the
# allocation (into the caller's home area).
        .p2align 4
xmm_saves:
        mov [rsp + 8], rbx
1:      push rsi
2:      sub rsp, 0x40
3:      movaps [rsp + 0x20], xmm6
4:      movaps [rsp + 0x30], xmm7
5:      nop
        movaps xmm6, [rsp + 0x20]
        movaps xmm7, [rsp + 0x30]
        add rsp, 0x40
        pop rsi
        mov rbx, [rsp + 8]
        ret
xmm_saves_end:
        .section .xdata, "dr"
        .p2align 2
xmm_saves_info:
        UINFO 1, 0, 5b-xmm_saves, 8, 0, 0
        CODE 5b-xmm_saves, OP_XMM, 7
        .short 0x30 / 16
        CODE 4b-xmm_saves, OP_XMM, 6
        .short 0x20 / 16
        CODE 3b-xmm_saves, OP_SMALL, (0x40/8-1)
        CODE 2b-xmm_saves, OP_PUSH, REG_RSI
        CODE 1b-xmm_saves, OP_SAVE, REG_RBX
        .short (0x40 + 8 + 8) / 8
        .text
        ENTRY xmm_saves, xmm_saves_end, xmm_saves_info

        .p2align 4
xmm_far:
        sub rsp, 0x30010
1:      movaps [rsp + 0x30000], xmm15
2:      nop
        movaps xmm15, [rsp + 0x30000]
        add rsp, 0x30010
        ret
xmm_far_end:
        .section .xdata, "dr"
        .p2align 2
xmm_far_info:
        UINFO 1, 0, 2b-xmm_far, 6, 0, 0
        CODE 2b-xmm_far, OP_XMMFAR, 15
        .long 0x30000
        CODE 1b-xmm_far, OP_LARGE, 1
        .long 0x30010
        .text
        ENTRY xmm_far, xmm_far_end, xmm_far_info

# An exception handler and its data after the codes (with rbp as frame
# register, offset 0x20, as gcc builds it).
        .p2align 4
with_handler:
        push rbp
1:      sub rsp, 0x20
2:      lea rbp, [rsp + 0x20]
3:      nop
        add rsp, 0x20
        pop rbp
        ret
with_handler_end:
        .section .xdata, "dr"
        .p2align 2
with_handler_info:
        UINFO 1, 1, 3b-with_handler, 3, REG_RBP, 2
        CODE 3b-with_handler, OP_FPREG, 0
        CODE 2b-with_handler, OP_SMALL, (0x20/8-1)
        CODE 1b-with_handler, OP_PUSH, REG_RBP
        .short 0
        .rva DllMain
        .long 0x12345678
        .text
        ENTRY with_handler, with_handler_end, with_handler_info

# Machine frames: a trap handler, without and with an error code.
        .p2align 4
trap:
        push rax
1:      nop
        pop rax
        iretq
trap_end:
        .section .xdata, "dr"
        .p2align 2
trap_info:
        UINFO 1, 0, 1b-trap, 2, 0, 0
        CODE 1b-trap, OP_PUSH, 0
        CODE 0, OP_MACHFRAME, 0
        .text
        ENTRY trap, trap_end, trap_info

        .p2align 4
trap_code:
        push rbp
1:      nop
        pop rbp
        add rsp, 8
        iretq
trap_code_end:
        .section .xdata, "dr"
        .p2align 2
trap_code_info:
        UINFO 1, 0, 1b-trap_code, 2, 0, 0
        CODE 1b-trap_code, OP_PUSH, REG_RBP
        CODE 0, OP_MACHFRAME, 1
        .text
        ENTRY trap_code, trap_code_end, trap_code_info

# A function in three parts: the main part with the prolog, a part that
# pushes one more register, and a part with the epilog; the last two chain
# to the first.
        .p2align 4
chain_main:
        push rbx
1:      push rsi
2:      sub rsp, 0x28
3:      nop
        jmp chain_more
chain_main_end:
        .section .xdata, "dr"
        .p2align 2
chain_main_info:
        UINFO 1, 0, 3b-chain_main, 3, 0, 0
        CODE 3b-chain_main, OP_SMALL, (0x28/8-1)
        CODE 2b-chain_main, OP_PUSH, REG_RSI
        CODE 1b-chain_main, OP_PUSH, REG_RBX
        .short 0
        .text
        ENTRY chain_main, chain_main_end, chain_main_info

        .p2align 4
chain_more:
        push r14
1:      nop
        pop r14
        jmp chain_tail
chain_more_end:
        .section .xdata, "dr"
        .p2align 2
chain_more_info:
        UINFO 1, 4, 1b-chain_more, 1, 0, 0
        CODE 1b-chain_more, OP_PUSH, REG_R14
        .short 0
        .rva chain_main, chain_main_end, chain_main_info
        .text
        ENTRY chain_more, chain_more_end, chain_more_info

        .p2align 4
chain_tail:
        nop
        add rsp, 0x28
        pop rsi
        pop rbx
        ret
chain_tail_end:
        .section .xdata, "dr"
        .p2align 2
chain_tail_info:
        UINFO 1, 4, 0, 0, 0, 0
        .rva chain_main, chain_main_end, chain_main_info
        .text
        ENTRY chain_tail, chain_tail_end, chain_tail_info

# Epilogs that end in a jump: a direct tail call out of the function, an
# indirect one through a RIP-relative pointer, and a jump back inside the
# function after pops (which is no epilog).
        .p2align 4
tail_calls:
        push rbx
1:      sub rsp, 0x20
2:      test eax, eax
        jz 3f
        add rsp, 0x20
        pop rbx
        jmp DllMain
3:      test ecx, ecx
        jz 4f
        add rsp, 0x20
        pop rbx
        jmp [rip + tail_target]
4:      pop rbx
        jmp 2b
tail_calls_end:
        .section .xdata, "dr"
        .p2align 2
tail_calls_info:
        UINFO 1, 0, 2b-tail_calls, 2, 0, 0
        CODE 2b-tail_calls, OP_SMALL, (0x20/8-1)
        CODE 1b-tail_calls, OP_PUSH, REG_RBX
        .text
        ENTRY tail_calls, tail_calls_end, tail_calls_info

# Version 2: two epilogs placed by epilog codes (6 bytes each, one at the
# end of the function).
        .p2align 4
v2_epilogs:
        push rbx
1:      sub rsp, 0x20
2:      test eax, eax
        jnz 3f
5:      add rsp, 0x20
        pop rbx
        ret
3:      nop
6:      add rsp, 0x20
        pop rbx
        ret
v2_epilogs_end:
        .section .xdata, "dr"
        .p2align 2
v2_epilogs_info:
        UINFO 2, 0, 2b-v2_epilogs, 4, 0, 0
        CODE (v2_epilogs_end-6b), OP_EPILOG, 1
        CODE (v2_epilogs_end-5b), OP_EPILOG, 0
        CODE 2b-v2_epilogs, OP_SMALL, (0x20/8-1)
        CODE 1b-v2_epilogs, OP_PUSH, REG_RBX
        .text
        ENTRY v2_epilogs, v2_epilogs_end, v2_epilogs_info


# Epilog ends, one function each: push rbx; sub rsp, 0x20 | nop | add rsp,
# 0x20; pop rbx; and then the ending named beside it.

# a direct jump to the start of another function with unwind data
        .p2align 4
jmp_entry:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        jmp fp_offset
jmp_entry_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
jmp_entry_info:
        UINFO 1, 0, 2b-jmp_entry, 2, 0, 0
        CODE 2b-jmp_entry, OP_SMALL, (0x20/8-1)
        CODE 1b-jmp_entry, OP_PUSH, REG_RBX
        .text
        ENTRY jmp_entry, jmp_entry_end, jmp_entry_info

# a direct jump to code without unwind data
        .p2align 4
jmp_plain:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        jmp DllMain
jmp_plain_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
jmp_plain_info:
        UINFO 1, 0, 2b-jmp_plain, 2, 0, 0
        CODE 2b-jmp_plain, OP_SMALL, (0x20/8-1)
        CODE 1b-jmp_plain, OP_PUSH, REG_RBX
        .text
        ENTRY jmp_plain, jmp_plain_end, jmp_plain_info

# a direct jump far outside the module
        .p2align 4
jmp_far:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        .byte 0xE9
        .long 0x40000000
jmp_far_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
jmp_far_info:
        UINFO 1, 0, 2b-jmp_far, 2, 0, 0
        CODE 2b-jmp_far, OP_SMALL, (0x20/8-1)
        CODE 1b-jmp_far, OP_PUSH, REG_RBX
        .text
        ENTRY jmp_far, jmp_far_end, jmp_far_info

# a short jump out of the function
        .p2align 4
jmp_short:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        jmp 9f
jmp_short_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
jmp_short_info:
        UINFO 1, 0, 2b-jmp_short, 2, 0, 0
        CODE 2b-jmp_short, OP_SMALL, (0x20/8-1)
        CODE 1b-jmp_short, OP_PUSH, REG_RBX
        .text
        ENTRY jmp_short, jmp_short_end, jmp_short_info

# an indirect jump through a RIP-relative pointer, with REX.W
        .p2align 4
jmp_rex_indirect:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        rex.w jmp [rip + tail_target]
jmp_rex_indirect_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
jmp_rex_indirect_info:
        UINFO 1, 0, 2b-jmp_rex_indirect, 2, 0, 0
        CODE 2b-jmp_rex_indirect, OP_SMALL, (0x20/8-1)
        CODE 1b-jmp_rex_indirect, OP_PUSH, REG_RBX
        .text
        ENTRY jmp_rex_indirect, jmp_rex_indirect_end, jmp_rex_indirect_info

# ret with a count of bytes to pop
        .p2align 4
ret_pop:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        ret 0x18
ret_pop_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
ret_pop_info:
        UINFO 1, 0, 2b-ret_pop, 2, 0, 0
        CODE 2b-ret_pop, OP_SMALL, (0x20/8-1)
        CODE 1b-ret_pop, OP_PUSH, REG_RBX
        .text
        ENTRY ret_pop, ret_pop_end, ret_pop_info

# rep ret
        .p2align 4
rep_ret:
        push rbx
1:      sub rsp, 0x20
2:      nop
        add rsp, 0x20
        pop rbx
        rep ret
rep_ret_end:
9:      nop
        .section .xdata, "dr"
        .p2align 2
rep_ret_info:
        UINFO 1, 0, 2b-rep_ret, 2, 0, 0
        CODE 2b-rep_ret, OP_SMALL, (0x20/8-1)
        CODE 1b-rep_ret, OP_PUSH, REG_RBX
        .text
        ENTRY rep_ret, rep_ret_end, rep_ret_info

        .section .rdata, "dr"
        .p2align 3
tail_target:
        .quad 0
