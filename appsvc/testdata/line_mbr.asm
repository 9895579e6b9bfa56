; A master boot record for the loader's boot test: it writes one line on COM1 and ends the virtual
; machine through its isa-debug-exit port (0xF4). Code only: the disk keeps its own bytes 440-511.

bits 16
org 0x7C00

        cli
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        cld
        mov si, line
.next:
        lodsb
        test al, al
        jz .done
        mov ah, al
        mov dx, 0x03FD
.wait:
        in al, dx
        test al, 0x20
        jz .wait
        mov al, ah
        mov dx, 0x03F8
        out dx, al
        jmp .next
.done:
        mov al, 0
        out 0xF4, al
.halt:
        hlt
        jmp .halt

line:   db "line mbr: booted", 13, 10, 0

        times 440 - ($ - $$) db 0
