# Builds one manual page from Markdown with go-md2man (run with cmake -P).
#   -DGO_MD2MAN=PATH -DIN=FILE.md -DOUT=FILE -DNAME=NAME -DSECTION=N -DVERSION=V -DDATE=TEXT
#   -DMANUAL=TEXT [-DSUMMARY=TEXT -DSEE_ALSO=TEXT]
# A page written for the manual (docs/man/*.md) starts with its NAME section and goes through
# as it is. A document written for readers of the repository (SUMMARY given) is adapted: its
# level-1 title becomes the DESCRIPTION, its level-2 sections become sections of the page, a
# list or a table right under a paragraph line gets the blank line go-md2man needs, each
# table becomes a list of its rows (a table's columns do not fit a terminal), and NAME and SEE
# ALSO are added.
cmake_minimum_required(VERSION 3.25)
file(READ ${IN} text)
string(TOUPPER ${NAME} title)
set(head "% ${title} ${SECTION} \"${DATE}\" \"Kelvane ${VERSION}\" \"${MANUAL}\"\n\n")

# One row of a table as an entry of a definition list: the first cell is the term, the last
# the text, and the cells between follow the text in parentheses with their column's title.
function(table_row_entry row header out)
  string(REPLACE "|" ";" cells "${row}")
  list(POP_FRONT cells)  # before the leading |
  list(POP_BACK cells)   # after the trailing |
  list(LENGTH cells count)
  math(EXPR last "${count} - 1")
  set(parts "")
  foreach(i RANGE ${last})
    list(GET cells ${i} cell)
    string(STRIP "${cell}" cell)
    if(i EQUAL 0)
      set(term "${cell}")
    elseif(i EQUAL last)
      set(meaning "${cell}")
    elseif(NOT cell STREQUAL "")
      list(GET header ${i} column)
      string(STRIP "${column}" column)
      list(APPEND parts "${column}: ${cell}")
    endif()
  endforeach()
  if(parts)
    string(REPLACE ";" "@SEMICOLON@ " parts "${parts}")
    set(meaning "${meaning} (${parts})")
  endif()
  string(REPLACE "@PIPE@" "|" entry "${term}\n: ${meaning}\n\n")
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()

if(SUMMARY)
  # Line by line, with the characters that CMake's lists treat specially set aside, and the
  # escaped pipes of table cells too.
  string(REPLACE ";" "@SEMICOLON@" text "${text}")
  string(REPLACE "[" "@OPEN@" text "${text}")
  string(REPLACE "]" "@CLOSE@" text "${text}")
  string(REPLACE "\\|" "@PIPE@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(body "")
  set(previous blank)
  set(first TRUE)
  set(header "")
  foreach(line IN LISTS lines)
    if(first AND line MATCHES "^# ")
      set(line "# DESCRIPTION")
    elseif(line MATCHES "^## (.*)$")
      string(TOUPPER "${CMAKE_MATCH_1}" section)
      set(line "# ${section}")
    endif()
    set(first FALSE)
    set(kind text)
    if(line STREQUAL "")
      set(kind blank)
    elseif(line MATCHES "^- ")
      set(kind list)
    elseif(line MATCHES "^\\|")
      set(kind table)
    endif()
    if((kind STREQUAL "list" OR kind STREQUAL "table") AND previous STREQUAL "text")
      string(APPEND body "\n")
    endif()
    if(kind STREQUAL "table")
      if(NOT previous STREQUAL "table")
        string(REPLACE "|" ";" header "${line}")
        list(POP_FRONT header)
      elseif(NOT line MATCHES "^[-|: ]+$")  # not the line under the titles
        table_row_entry("${line}" "${header}" entry)
        string(APPEND body "${entry}")
      endif()
    else()
      string(APPEND body "${line}\n")
    endif()
    set(previous ${kind})
  endforeach()
  string(REPLACE "@SEMICOLON@" ";" body "${body}")
  string(REPLACE "@OPEN@" "[" body "${body}")
  string(REPLACE "@CLOSE@" "]" body "${body}")
  string(REPLACE "@PIPE@" "\\|" body "${body}")
  set(text "# NAME\n${NAME} - ${SUMMARY}\n\n${body}\n# SEE ALSO\n${SEE_ALSO}\n")
endif()
# A page's own title line ("% NAME(N) ...") gives way to the one built here, which names the
# section the page is installed in.
string(REGEX REPLACE "^%[^\n]*\n+" "" text "${text}")
file(WRITE ${OUT}.md "${head}${text}")
execute_process(COMMAND ${GO_MD2MAN} -in ${OUT}.md -out ${OUT} RESULT_VARIABLE status)
file(REMOVE ${OUT}.md)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${IN}")
endif()
