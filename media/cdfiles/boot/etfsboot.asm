; The recovery disc's boot image (El Torito, no emulation, 2,048 bytes loaded at 0x7C00): it says on the
; screen and on COM1 that the disc holds no recovery console of this build, then halts.

bits 16
org 0x7C00

COM1    equ 0x03F8

start:
        jmp short entry
name:   db "etfsboot.com", 0

entry:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        jmp 0:here              ; some BIOSes start the image at 07C0:0000
here:
        ; COM1 at 115,200 baud, 8 bits, no parity, one stop bit, no interrupts.
        mov dx, COM1 + 1
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 0x80
        out dx, al
        mov dx, COM1
        mov al, 1
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 3
        out dx, al

        mov si, line
.next:
        lodsb
        test al, al
        jz halt
        push ax
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        pop ax
        push ax
        mov dx, COM1 + 5
        mov cx, 0xFFFF
.wait:
        in al, dx
        test al, 0x20
        loopz .wait
        pop ax
        mov dx, COM1
        out dx, al
        jmp .next
halt:
        cli
        hlt
        jmp halt

line:   db "Tolvan recovery disc: the recovery console is not built here.", 13, 10, 0

        times 2048 - ($ - $$) db 0
