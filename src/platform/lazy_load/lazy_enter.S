# First call through a lazy import stub (cmake/lazy_stubs.py). On entry %r10
# holds the library's record, %r11 the function's index, the stack and the
# argument registers are exactly as the caller left them for the function.
# Saves the argument registers (%rax: the vector-register count of a variadic
# call), asks juvo_lazy_resolve for the address, restores them and jumps there,
# so the function returns straight to the original caller.
	.text
	.globl juvo_lazy_enter
	.hidden juvo_lazy_enter
	.type juvo_lazy_enter, @function
	.balign 16
juvo_lazy_enter:
	.cfi_startproc
	pushq %rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq %rsp, %rbp
	.cfi_def_cfa_register %rbp
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	# Seven pushes after %rbp: 8 more bytes align the stack to 16 for the call.
	subq $136, %rsp
	movdqu %xmm0, 0(%rsp)
	movdqu %xmm1, 16(%rsp)
	movdqu %xmm2, 32(%rsp)
	movdqu %xmm3, 48(%rsp)
	movdqu %xmm4, 64(%rsp)
	movdqu %xmm5, 80(%rsp)
	movdqu %xmm6, 96(%rsp)
	movdqu %xmm7, 112(%rsp)
	movq %r10, %rdi
	movq %r11, %rsi
	call juvo_lazy_resolve@PLT
	movq %rax, %r11
	movdqu 0(%rsp), %xmm0
	movdqu 16(%rsp), %xmm1
	movdqu 32(%rsp), %xmm2
	movdqu 48(%rsp), %xmm3
	movdqu 64(%rsp), %xmm4
	movdqu 80(%rsp), %xmm5
	movdqu 96(%rsp), %xmm6
	movdqu 112(%rsp), %xmm7
	addq $136, %rsp
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	popq %rbp
	.cfi_def_cfa %rsp, 8
	jmp *%r11
	.cfi_endproc
	.size juvo_lazy_enter, .-juvo_lazy_enter

	.section .note.GNU-stack,"",@progbits
