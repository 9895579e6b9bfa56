# Checks the assembled boot loader's size and the places the installer patches or reads, then writes it
# as a C++ array for QorPub2.dll.
#   cmake -DIMAGE=grldr.mbr -DOUT=QorGrldrImage.cpp -P embed-loader.cmake
file(READ ${IMAGE} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR n "${n} / 2")
if(NOT n EQUAL 9216)
  message(FATAL_ERROR "${IMAGE}: ${n} bytes, the loader must have 9216")
endif()

# expect(OFFSET HEX-BYTES WHAT)
function(expect offset bytes what)
  string(LENGTH "${bytes}" len)
  math(EXPR at "${offset} * 2")
  string(SUBSTRING "${hex}" ${at} ${len} got)
  if(NOT got STREQUAL bytes)
    message(FATAL_ERROR "${IMAGE}: at ${offset} ${got}, expected ${bytes} (${what})")
  endif()
endfunction()
# zeros(FIRST LAST WHAT)
function(zeros first last what)
  math(EXPR len "${last} - ${first} + 1")
  string(REPEAT "00" ${len} z)
  expect(${first} "${z}" "${what}")
endfunction()

expect(0 "eb06" "short jump over bytes 2-7")
expect(2 "80002039ffff" "flags, hot key 0x3920, preferred drive")
string(HEX "Missing MBR-helper." text)
expect(369 "${text}00" "the text the installer turns into its mark")
zeros(389 509 "nothing after the text up to the boot signature")
expect(510 "55aa" "boot signature")
zeros(512 1023 "the second sector")
expect(1024 "03" "seconds to wait at the prompt")
string(HEX "hot-key" text)
expect(8168 "${text}00" "the hot key's name")
zeros(8176 8177 "the end of the hot key's name")

string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
file(WRITE ${OUT}.tmp "// Generated from media/grubfiles/grldr_mbr.asm by embed-loader.cmake.\n"
                      "#include \"QorGrubInst.h\"\n\n"
                      "const BYTE g_grldrImage[QOR_GRLDR_SIZE] = {\n${bytes}};\n")
file(RENAME ${OUT}.tmp ${OUT})
