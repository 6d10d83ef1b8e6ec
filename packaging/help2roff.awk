# Turns CLI11 help texts into the body of a manual page. The first file is the program's
# own `--help`, each following file one command's `--help`. Help layout read here:
#   free text at column 0 (description, footer), "Usage: …", "Section:" headers, and items
#   "  NAME<padding to column 30>DESCRIPTION" whose description may go on in lines indented
#   by 30 spaces (or start on the next line when NAME fills the column).

function esc(s) {
    gsub(/\\/, "\\e", s)
    return s
}
# Option names, types and command lines: every hyphen is a real minus sign.
function code(s) {
    s = esc(s)
    gsub(/-/, "\\-", s)
    return s
}
function trim(s) {
    sub(/^ +/, "", s)
    sub(/ +$/, "", s)
    return s
}
# A text line, guarded against being read as a request.
function textline(s) {
    s = esc(s)
    if (s ~ /^[.']/) s = "\\&" s
    return s
}
function flush_item() {
    if (item == "") return
    gsub(/,-/, ", -", item)
    body = body ".TP\n.B " code(item) "\n" itemdesc "\n"
    item = ""
    itemdesc = ""
}
function add_text(s) {
    flush_item()
    if (!inpara) {
        body = body ".PP\n"
        inpara = 1
    }
    body = body textline(s) "\n"
}
function start_file() {
    flush_item()
    if (FNR == 1 && NR > 1) finish_file()
    section = ""
    inpara = 0
    desc = ""
    usage = ""
    body = ""
    nfile++
}
function finish_file() {
    flush_item()
    if (nfile == 1) {
        top_desc = desc
        top_usage = usage
        top_body = body
    } else {
        cmd = usage
        sub(/^selvo-cli /, "", cmd)
        split(cmd, words, " ")
        commands = commands ".SS " code(words[1]) "\n"
        commands = commands ".B " code(usage) "\n.PP\n" desc "\n" body
    }
}

FNR == 1 { start_file() }

/^Usage: / {
    flush_item()
    usage = substr($0, 8)
    inpara = 0
    next
}
/^[A-Z][A-Za-z ]*:$/ {
    flush_item()
    section = substr($0, 1, length($0) - 1)
    inpara = 0
    if (nfile > 1) {
        label = section == "Positionals" ? "Arguments" : section
        body = body ".PP\n.I " label "\n"
    } else if (section == "Options") {
        body = body ".SH OPTIONS\n"
    }
    next
}
/^$/ {
    flush_item()
    inpara = 0
    if (section != "") section = "done"
    next
}
# The program's list of commands is replaced by one subsection per command.
nfile == 1 && section == "Subcommands" { next }
section != "" && section != "done" && /^  [^ ]/ {
    flush_item()
    line = $0
    if (match(substr(line, 3), /[^ ]  +[^ ]/)) {
        cut = RSTART + 3
        item = trim(substr(line, 1, cut - 1))
        itemdesc = textline(trim(substr(line, cut)))
    } else if (length(line) > 30 && substr(line, 30, 1) == " ") {
        item = trim(substr(line, 1, 30))
        itemdesc = textline(trim(substr(line, 31)))
    } else {
        item = trim(line)
        itemdesc = ""
    }
    next
}
section != "" && section != "done" && /^   +[^ ]/ && item != "" {
    if (itemdesc != "") itemdesc = itemdesc "\n.br\n"
    itemdesc = itemdesc textline(trim($0))
    next
}
{
    if (usage == "" && section == "") {
        desc = desc == "" ? textline(trim($0)) : desc "\n" textline(trim($0))
    } else {
        add_text(trim($0))
    }
}

END {
    finish_file()
    split(top_desc, d, "\n")
    name_desc = d[1]
    sub(/^Selvo Master — /, "", name_desc)
    print ".\\\" -*- coding: UTF-8 -*-"
    print ".\\\" Generated at build time from selvo-cli --help; edit the help texts, not this file."
    print ".TH SELVO-CLI 1 \"\" \"Selvo Master " version "\" \"User Commands\""
    print ".SH NAME"
    print "selvo-cli \\- " name_desc
    print ".SH SYNOPSIS"
    print ".B " code(top_usage)
    print ".SH DESCRIPTION"
    print top_desc
    print ".PP"
    print "Each command below prints its own help with"
    print ".BR \"selvo\\-cli \\fICOMMAND\\fP \\-\\-help\" ."
    printf "%s", top_body
    print ".SH COMMANDS"
    printf "%s", commands
}
