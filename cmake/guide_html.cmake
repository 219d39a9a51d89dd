# Makes the packaged guide: docs/guide.md through cmark-gfm (Markdown with
# tables), inside a page of its own that any browser opens from the unpacked
# folder, pictures beside it. Long command lines and names wrap in a narrow
# window rather than hide behind a scroll bar.
# Run as: cmake -DCMARK=... -DINPUT=guide.md -DOUTPUT=guide.html -DVERSION=x.y.z -P this
if(NOT CMARK)
  message(FATAL_ERROR "the guide page needs cmark-gfm: apt-get install cmark-gfm "
                      "(scripts/setup.sh does)")
endif()
execute_process(COMMAND ${CMARK} --extension table --to html ${INPUT}
                OUTPUT_VARIABLE body RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmark-gfm failed on ${INPUT}")
endif()
# The guide says <version> where a file name holds it; the page names this one.
string(REPLACE "&lt;version&gt;" "${VERSION}" body "${body}")
set(style [[
body { max-width: 50em; margin: 2em auto; padding: 0 1em; font-family: sans-serif; line-height: 1.45; }
pre, code { font-family: Consolas, monospace; background: #f4f4f4; }
code { white-space: pre-wrap; overflow-wrap: anywhere; }
pre { padding: 0.6em; white-space: pre-wrap; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.3em 0.6em; vertical-align: top; text-align: left; }
img { max-width: 100%; }
]])
file(WRITE ${OUTPUT}.tmp
     "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
     "<title>Farcue ${VERSION}: user's guide</title>\n<style>\n${style}</style>\n</head>\n"
     "<body>\n<p><small>Farcue ${VERSION}</small></p>\n${body}</body>\n</html>\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
