# Writes a manual page from a built program's --help and --version with
# help2man, adding the sections of an include file. Run by doc/CMakeLists.txt
# as a script:
#   cmake -DHELP2MAN=PATH -DPROGRAM=PATH -DINCLUDE=FILE -DOUTPUT=FILE
#         [-DTITLE=WORD] -P man_page.cmake
# TITLE replaces the page title help2man takes from the program's name (the
# page of "[" is titled TEST).

foreach(variable HELP2MAN PROGRAM INCLUDE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake: ${variable} is not set")
  endif()
endforeach()

# The C locale: the page is the untranslated text whatever the builder's
# language, and the author's name is in its ASCII form. A sanitizer build's
# program must not fail the page over memory it still holds at exit.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C LANGUAGE= ASAN_OPTIONS=detect_leaks=0
          ${HELP2MAN} --no-info --section=1 --include=${INCLUDE} ${PROGRAM}
  OUTPUT_VARIABLE page
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM} (${status}):\n${errors}")
endif()

# The help footer asks for reports of translation errors in every locale but
# the English ones, the C locale among them; the page is the English text.
string(REGEX REPLACE "\nReport translation errors [^\n]*" "" page "${page}")

if(DEFINED TITLE)
  # help2man writes the title as the first word of the .TH line.
  string(REGEX REPLACE "\n\\.TH [^ ]+ " "\n.TH ${TITLE} " page "${page}")
endif()

file(WRITE ${OUTPUT}.new "${page}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
