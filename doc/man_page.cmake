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

# help2man reads the help text's layout, which is made for a terminal, and
# three of its habits break what the help means; the help stays as it is and
# the page is mended here.
# A description that goes on at a deeper indent than its first line, under a
# tag that is not an option (FILE1 -nt FILE2), becomes a paragraph of its
# own: it goes back to its item. Such a paragraph starts in lower case; one
# of the help's own never does.
string(REGEX REPLACE "\n\\.IP\n([a-z])" "\n\\1" page "${page}")
# The lines of a list that reads as one sentence ("0 if ..., 1 if ..., 2
# if ...") are printed as paragraphs with space between them: kept together.
string(REGEX REPLACE "(\n\\.SS \"Exit status:\"\n)((\\.TP\n[^\n]*\n[^\n]*\n)+)"
       "\\1.PD 0\n\\2.PD\n" page "${page}")
# The footer's lines (online help, full documentation, the info command) run
# together into one sentence: each keeps its line.
string(REGEX REPLACE "(online help: <[^\n]*>)\n(Full documentation <[^\n]*>)\n(or available locally via: )"
       "\\1\n.br\n\\2\n.br\n\\3" page "${page}")

if(DEFINED TITLE)
  # help2man writes the title as the first word of the .TH line.
  string(REGEX REPLACE "\n\\.TH [^ ]+ " "\n.TH ${TITLE} " page "${page}")
endif()

file(WRITE ${OUTPUT}.new "${page}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
