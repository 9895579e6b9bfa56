; The boot loader that QorPub2.dll writes over the first 18 sectors (9,216 bytes) of a disk, in front of
; the disk's previous master boot record, which it keeps in its second sector.
;
; At boot it shows, on the screen and on COM1, a prompt naming the hot key, waits a few seconds, then
; starts the previous master boot record: its second sector is copied to 0x7C00 with the live bytes
; 440-511 of sector 0 (disk signature, partition table, boot signature) and run with DL as the BIOS
; gave it. The hot key says that the recovery menu is not built here and then boots the same way.
;
; Layout (the installer patches and reads these places; the build checks them):
;     0   short jump over the header
;     2   flags: byte 2 bit 0 set = show the prompt and wait for the hot key (0x80 as carried, the
;         installer writes 0x81); byte 3 reserved (0)
;     4   hot key as INT 16h reports it: 0x3920 (scan code 0x39, character 0x20: the space bar)
;     6   preferred drive and partition of the menu's files: 0xFF 0xFF (none; not read here)
;     8   code of sector 0, below 369
;   369   "Missing MBR-helper." and a zero: shown when the following sectors cannot be read; the
;         installer makes it its own mark, "Missing MyMBR-helper."
;   440   disk signature and partition table: zero here, the disk's own bytes on the disk
;   510   0x55 0xAA
;   512   second sector: zero here, the previous master boot record on the disk
;  1024   seconds to wait at the prompt (3)
;  1025   code and texts of the prompt
;  8168   "hot-key" and a zero: the hot key's name is the text at 8172 ("key", the installer writes
;         "SPACE"); 8176 and 8177 zero
;
; Sector 0 moves itself to 0x0600, reads sectors 1-17 behind itself (0x0800), then runs on in
; sector 2, so an image offset X lies at 0x0600 + X.

bits 16
org 0x0600

BASE    equ 0x0600              ; the image in memory
BOOT    equ 0x7C00              ; where the BIOS loads a boot sector
DRIVE   equ 0x0500              ; the BIOS drive number given in DL
COM1    equ 0x03F8
TICKS   equ 0x046C              ; BIOS timer ticks (18.2 a second)

start:
        jmp short entry
flags:      db 0x80, 0x00
hot_key:    dw 0x3920
pref_drive: db 0xFF, 0xFF

entry:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, BOOT
        sti
        cld
        mov si, BOOT
        mov di, BASE
        mov cx, 256
        rep movsw
        jmp 0:moved
moved:
        mov [DRIVE], dl
        call serial_init
        ; Sectors 1-17: by LBA when the BIOS has the extensions, else by CHS (sectors 2-18 of head 0).
        mov ah, 0x41
        mov bx, 0x55AA
        mov dl, [DRIVE]
        int 0x13
        jc .chs
        cmp bx, 0xAA55
        jne .chs
        test cl, 1
        jz .chs
        mov si, dap
        mov ah, 0x42
        mov dl, [DRIVE]
        int 0x13
        jnc stage2
.chs:
        mov ax, 0x0211
        mov cx, 0x0002
        xor dh, dh
        mov dl, [DRIVE]
        mov bx, BASE + 512
        int 0x13
        jnc stage2
        mov si, missing
        call print
halt:
        hlt
        jmp halt

; Writes the zero-terminated text at SI to the screen and to COM1.
print:
        lodsb
        test al, al
        jz .done
        push ax
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        pop ax
        call serial_put
        jmp print
.done:
        ret

; AL to COM1, waiting a bounded time for the transmitter.
serial_put:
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
        ret

; COM1 at 115,200 baud, 8 bits, no parity, one stop bit, no interrupts.
serial_init:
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
        ret

dap:    db 16, 0
        dw 17
        dw BASE + 512, 0
        dq 1

        times 369 - ($ - $$) db 0
missing:
        db "Missing MBR-helper.", 0
        times 510 - ($ - $$) db 0
        db 0x55, 0xAA
        times 512 db 0

; ---- sector 2 ----
wait_seconds:
        db 3

stage2:
        test byte [flags], 1
        jz chain
        mov si, prompt1
        call print
        mov si, BASE + 8172
        call print
        mov si, prompt2
        call print
        mov al, [wait_seconds]
        mov ah, 18
        mul ah
        mov di, ax
        mov bp, [TICKS]
.poll:
        mov ah, 0x01
        int 0x16
        jz .idle
        xor ah, ah
        int 0x16
        cmp ax, [hot_key]
        jne .idle
        mov si, no_menu
        call print
        jmp chain
.idle:
        mov ax, [TICKS]
        sub ax, bp
        cmp ax, di
        jae chain
        hlt
        jmp .poll

; The previous master boot record with the live table, at 0x7C00, DL as given.
chain:
        mov si, BASE + 512
        mov di, BOOT
        mov cx, 440
        rep movsb
        mov si, BASE + 440
        mov cx, 72
        rep movsb
        ; A record without code (a table written by a partitioning tool on an empty disk) cannot boot.
        mov si, BOOT
        mov cx, 440
.code:
        lodsb
        test al, al
        jnz .run
        loop .code
        mov si, no_code
        call print
        jmp halt
.run:
        mov dl, [DRIVE]
        jmp 0:BOOT

prompt1:
        db "Press ", 0
prompt2:
        db " for the recovery menu.", 13, 10, 0
no_menu:
        db "The recovery menu is not built here.", 13, 10, 0
no_code:
        db "The previous master boot record holds no code.", 13, 10, 0
; The file the full boot menu would load (8.3 form for FAT, and as on NTFS and ext2); not read here.
loader_file:
        db "VXGRLDR", 0, "vxgrldr", 0

        times 8168 - ($ - $$) db 0
hot_key_name:
        db "hot-key", 0
        times 9216 - ($ - $$) db 0
