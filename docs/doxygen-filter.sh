#!/usr/bin/env bash
# Doxygen input filter for the public headers: their plain comments are the reference's
# text. A comment line before a declaration documents it; a comment after a member on its
# line documents that member; the comment block at the top of a header describes the file.
exec sed -E \
    -e '1,/^#pragma once/{s#^// ?#/// #; s#^(/// .*)$#\1#}' \
    -e '1{s#^/// #/// \\file\n/// #}' \
    -e 's#^([[:space:]]*)// @([{}])$#\1///@\2#' \
    -e 's#^([[:space:]]*)// #\1/// #' \
    -e 's#^([[:space:]]*)//$#\1///#' \
    -e 's#([;,{][[:space:]]*)// (.*)$#\1///< \2#' \
    -e 's#^([[:space:]]*)/\*\*<#\1/**<#' \
    "$1"
