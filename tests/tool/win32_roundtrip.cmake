# SGI -> PAM -> SGI (run-length) -> SGI (verbatim) -> PAM must give the
# first PAM again, also under names outside ASCII and over an existing OUT;
# PGM, PPM and gray+alpha PAM must come back through SGI; no temporary file
# may be left behind.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(sgitool expect)
  execute_process(COMMAND ${emulator} ${SGITOOL} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect)
    message(FATAL_ERROR "sgitool ${ARGN}: exit ${rc}, expected ${expect}\n${out}${err}")
  endif()
  set(last_stderr "${err}" PARENT_SCOPE)
endfunction()

function(same a b)
  file(SHA256 ${WORK}/${a} ha)
  file(SHA256 ${WORK}/${b} hb)
  if(NOT ha STREQUAL hb)
    message(FATAL_ERROR "${a} and ${b} differ")
  endif()
endfunction()

sgitool(0 convert ${SAMPLE} first.pam)
sgitool(0 convert --rle first.pam rle.sgi)
sgitool(0 convert rle.sgi verbatim.rgb)
sgitool(0 convert verbatim.rgb back.pam)
same(first.pam back.pam)

# Names outside ASCII, through the kernel (SGI) and the C runtime (PAM).
set(name "grüße-日本")
sgitool(0 convert first.pam ${name}.sgi)
sgitool(0 convert ${name}.sgi ${name}.pam)
same(first.pam ${name}.pam)

# PGM, PPM and PAM of maxval 255 are read from the file a row at a time as
# the module saves them; back through SGI they give their own bytes, and
# gray+alpha comes back as RGBA.
file(WRITE ${WORK}/gray.pgm "P5\n3 2\n255\nabcdef")
sgitool(0 convert gray.pgm gray.sgi)
sgitool(0 convert gray.sgi gray-back.pgm)
same(gray.pgm gray-back.pgm)
file(WRITE ${WORK}/rgb.ppm "P6\n2 2\n255\nabcdefghijkl")
sgitool(0 convert --rle rgb.ppm rgb.sgi)
sgitool(0 convert rgb.sgi rgb-back.ppm)
same(rgb.ppm rgb-back.ppm)
file(WRITE ${WORK}/gray-alpha.pam
     "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\naAbBcCdD")
file(WRITE ${WORK}/rgba.pam
     "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\naaaAbbbBcccCdddD")
sgitool(0 convert gray-alpha.pam gray-alpha.sgi)
sgitool(0 convert gray-alpha.sgi gray-alpha-back.pam)
same(rgba.pam gray-alpha-back.pam)

# A PAM shorter than its header says is refused before any output is made.
file(WRITE ${WORK}/short.pam "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\nabcdefghijk")
sgitool(1 convert short.pam short.sgi)
if(NOT last_stderr MATCHES "\"short\\.pam\": file is truncated")
  message(FATAL_ERROR "short.pam not reported as truncated: ${last_stderr}")
endif()
if(EXISTS ${WORK}/short.sgi)
  message(FATAL_ERROR "short.sgi written from a truncated input")
endif()

# OUT exists: it is replaced.
file(WRITE ${WORK}/existing.pam "old")
sgitool(0 convert rle.sgi existing.pam)
same(first.pam existing.pam)

# A failed conversion leaves OUT as it was.
file(WRITE ${WORK}/not-an-image.txt "plain text")
file(WRITE ${WORK}/kept.sgi "kept")
sgitool(1 convert not-an-image.txt kept.sgi)
file(READ ${WORK}/kept.sgi kept)
if(NOT kept STREQUAL "kept")
  message(FATAL_ERROR "a failed conversion changed OUT")
endif()

if(NOT PNG)
  # Built without libpng: a .png output is refused with the reason.
  sgitool(1 convert rle.sgi out.png)
  if(NOT last_stderr MATCHES "without PNG support")
    message(FATAL_ERROR "no reason given for .png: ${last_stderr}")
  endif()
  if(EXISTS ${WORK}/out.png)
    message(FATAL_ERROR "out.png written by a tool without PNG support")
  endif()
endif()

# Names that differ only in letter case are one name on Windows: two INs
# whose outputs would be one file are refused before any work.
file(COPY_FILE ${WORK}/rle.sgi ${WORK}/A.sgi)
file(COPY_FILE ${WORK}/rle.sgi ${WORK}/a.SGI)
sgitool(2 convert A.sgi a.SGI --to pam -o .)
if(NOT last_stderr MATCHES "would all be written to")
  message(FATAL_ERROR "A.sgi and a.SGI not refused as colliding: ${last_stderr}")
endif()
if(EXISTS ${WORK}/A.pam OR EXISTS ${WORK}/a.pam)
  message(FATAL_ERROR "colliding outputs written")
endif()

# -r walks a tree into an -o DIR it makes, names outside ASCII too; runs
# into a DIR inside the tree do not take its outputs for inputs.
file(MAKE_DIRECTORY ${WORK}/tree/sub/${name})
file(COPY_FILE ${WORK}/rle.sgi ${WORK}/tree/a.sgi)
file(COPY_FILE ${WORK}/rle.sgi ${WORK}/tree/sub/${name}/b.sgi)
sgitool(0 convert -r tree --to pam -o pams/new)
same(first.pam pams/new/a.pam)
same(first.pam pams/new/sub/${name}/b.pam)
foreach(run 1 2)
  sgitool(0 convert -r tree --to pam -o tree/out)
  if(NOT last_stderr STREQUAL "sgitool: 2 files converted\n")
    message(FATAL_ERROR "-r into its own tree, run ${run}: ${last_stderr}")
  endif()
endforeach()
same(first.pam tree/out/sub/${name}/b.pam)

file(GLOB leftovers ${WORK}/*sgitool-*)
if(leftovers)
  message(FATAL_ERROR "temporary files left: ${leftovers}")
endif()
