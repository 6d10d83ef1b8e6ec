/*
 * Turns the command-line parser's English errors and help labels into French.
 * useFrenchParserTexts() sets the labels and installs a failure callback; when parsing fails, that
 * callback passes the error to parseErrorText() and adds a help line for the command that failed.
 * The translation reads the library's message text, first by fixed prefixes, then by the error's
 * name and a pattern for its wording. Wording that matches no pattern still reaches the user, in
 * English inside a French sentence.
 */
#include "parse_messages.hpp"

#include <regex>

namespace selvo::cli {

namespace {

// The part of `text` after `prefix`, or empty when it does not start with it.
bool after(const std::string& text, const std::string& prefix, std::string& rest) {
    // Searching backwards from position 0 can only match at the very start. `rest` is written only
    // on a match.
    if (text.rfind(prefix, 0) != 0) return false;
    rest = text.substr(prefix.size());
    return true;
}

} // namespace

// A branch whose patterns all fail falls through to the last return, so a change in the library's
// wording costs a translation and not the message. `what` is a local copy because `m` keeps
// iterators into it.
std::string parseErrorText(const CLI::Error& e) {
    const std::string name = e.get_name();
    const std::string what = e.what();
    std::string rest;
    std::smatch m;
    {
        // The error's name is the command's when it comes from one: read the text alone.
        if (after(what, "The following arguments were not expected: ", rest))
            return "arguments inattendus : " + rest;
        if (after(what, "The following argument was not expected: ", rest))
            return "argument inattendu : " + rest;
    }
    if (name == "RequiredError") {
        // Tested before the general pattern, which would also match and put the English words "A
        // subcommand" in the French text.
        if (what.rfind("A subcommand", 0) == 0) return "commande manquante (selvo-cli --help donne la liste)";
        if (std::regex_match(what, m, std::regex("(.+) is required"))) return m[1].str() + " est obligatoire";
    }
    if (name == "ConversionError") {
        // "Could not convert: --target = abc" gives "--target: valeur invalide « abc »".
        if (std::regex_match(what, m, std::regex("Could not convert: (\\S+) = (.*)")))
            return m[1].str() + ": valeur invalide « " + m[2].str() + " »";
        // This message names the value first and the option second, hence the swapped groups.
        if (std::regex_match(what, m, std::regex("The value (.*) is not an allowed value for (.+)")))
            return m[2].str() + ": valeur non admise « " + m[1].str() + " »";
        if (std::regex_match(what, m, std::regex("(.+): too many inputs for a flag")))
            return m[1].str() + ": cette option ne prend pas de valeur";
        if (std::regex_match(what, m, std::regex("(.+): Should be true/false or a number")))
            return m[1].str() + ": valeur invalide (true, false ou un nombre)";
    }
    if (name == "ValidationError") {
        // The pattern with a list of values must come before the general one below, which matches
        // it too. "--format: 8 not in {24,16,mp3}" ends in "(valides : 24, 16, mp3)".
        if (std::regex_match(what, m, std::regex("(\\S+): (.*) not in \\{(.*)\\}")))
            return m[1].str() + ": valeur non admise « " + m[2].str() +
                   " » (valides : " + std::regex_replace(m[3].str(), std::regex(","), ", ") + ")";
        if (std::regex_match(what, m, std::regex("(\\S+): (.*)")))
            return m[1].str() + ": valeur non admise (" + m[2].str() + ")";
    }
    if (name == "ArgumentMismatch") {
        // Each attempt overwrites `m`, and the || stops at the first match; all three patterns
        // keep the option's name in group 1, so one return serves them.
        if (std::regex_match(
                what, m, std::regex("Expected (?:exactly|at least) \\d+ arguments? to (\\S+), got \\d+")) ||
            std::regex_match(what, m, std::regex("(\\S+): \\d+ required \\S+ missing")) ||
            std::regex_match(what, m, std::regex("(\\S+): At least \\d+ required but received \\d+")))
            return m[1].str() + ": valeur manquante";
        if (std::regex_match(what, m, std::regex("(\\S+): At Most \\d+ required but received \\d+")))
            return m[1].str() + ": trop de valeurs";
        if (std::regex_match(what, m, std::regex("(\\S+) was given a disallowed flag override")))
            return m[1].str() + ": cette option ne prend pas de valeur";
    }
    if (name == "RequiresError" && std::regex_match(what, m, std::regex("(\\S+) requires (\\S+)")))
        return m[1].str() + " demande " + m[2].str();
    if (name == "ExcludesError" && std::regex_match(what, m, std::regex("(\\S+) excludes (\\S+)")))
        return m[1].str() + " est incompatible avec " + m[2].str();
    if (name == "FileError") return "fichier illisible (" + what + ")";
    return "ligne de commande invalide (" + what + ")";
}

void useFrenchParserTexts(CLI::App& app) {
    const auto f = app.get_formatter();
    f->label("Usage", "Utilisation");
    f->label("OPTIONS", "OPTIONS");
    f->label("SUBCOMMAND", "COMMANDE");
    f->label("SUBCOMMANDS", "COMMANDES");
    f->label("Positionals", "Arguments");
    f->label("REQUIRED", "OBLIGATOIRE");
    f->label("Needs", "Demande");
    f->label("Excludes", "Exclut");
    f->label("TEXT", "TEXTE");
    f->label("FLOAT", "NOMBRE");
    f->label("INT", "ENTIER");
    app.option_defaults()->group("Options");
    app.set_help_flag("-h,--help", "Affiche cette aide");
    // The lambda captures nothing, so it can outlive this call.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string help = failed ? failed->get_name() : std::string();
        // Walks up the parents, putting each name in front: "master" under "selvo-cli" becomes
        // "selvo-cli master".
        for (const CLI::App* p = failed ? failed->get_parent() : nullptr; p; p = p->get_parent())
            help = p->get_name() + " " + help;
        if (help.empty()) help = "selvo-cli";
        return "selvo-cli: " + parseErrorText(e) + "\nAide : " + help + " --help\n";
    });
}

} // namespace selvo::cli
