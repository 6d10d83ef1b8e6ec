/*
 * Checks the settings record along the ways it can be filled: defaults, named presets, a merge of
 * partial JSON, and a preset followed by a settings file. Expected records mostly start from a
 * fresh DEFAULT() with a few fields edited, then are compared whole, so a stray change elsewhere
 * in the record also fails. assign() merges in place and keeps going past what it can't use, while
 * loadSettings() and mergeSettings() return an outcome whose kind tells why input was refused. The
 * last tests run the same partial records under the strict, checked and clamped rules, then push
 * extreme numbers through assign().
 */
#include "engine/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvo {
namespace {

using J = nlohmann::ordered_json;

TEST(Settings, DefaultRecordAndJsonFieldOrder) {
    const auto s = DEFAULT();
    // The dump is compared as text, so the order of the fields and the way numbers are printed
    // (0.7, -14) count as well as the values. The ordered JSON type keeps insertion order, which a
    // sorted one would lose.
    const std::string expected =
        R"({"input":0,"eq":{"on":true,"hpf":20,"bands":[)"
        R"({"type":"lowshelf","f":90,"g":0,"q":0.7},{"type":"peaking","f":250,"g":0,"q":1},)"
        R"({"type":"peaking","f":1200,"g":0,"q":1},{"type":"peaking","f":4500,"g":0,"q":1},)"
        R"({"type":"highshelf","f":11000,"g":0,"q":0.7}]},)"
        R"("comp":{"on":true,"thr":-14,"ratio":1.6,"atk":30,"rel":250,"knee":8,"makeup":0},)"
        R"("sat":{"on":false,"drive":25,"mix":50},"width":{"on":true,"w":100},)"
        R"("lim":{"on":true,"gain":0,"ceiling":-1,"rel":120}})";
    EXPECT_EQ(toJson(s).dump(), expected);

    // Round trip through text gives the same record.
    auto back = DEFAULT();
    // Moves the threshold off its default of -14 so that the merge has something to restore.
    // Without this edit, an assign() that did nothing would pass.
    back.comp.thr = 3;
    assign(back, J::parse(toJson(s).dump()));
    EXPECT_EQ(back, s);
}

TEST(Settings, PresetNamesInSelectorOrder) {
    std::vector<std::string> names;
    for (const auto& p : PRESETS()) names.push_back(p.name);
    // Comparing whole vectors fixes the order and the number of presets: adding, renaming or
    // moving one has to be matched here.
    EXPECT_EQ(names, (std::vector<std::string>{"Neutre", "Streaming équilibré", "Chaleur analogique",
                                               "Brillance & air", "Rap / Trap", "Club / EDM fort",
                                               "Suno → Spotify", "Acoustique / douce"}));
}

TEST(Settings, PresetsEditAFreshDefault) {
    MasteringSettings s = *presetSettings("Neutre").value;
    EXPECT_EQ(s, DEFAULT());

    s = *presetSettings("Club / EDM fort").value;
    EXPECT_TRUE(s.sat.on);
    EXPECT_EQ(s.sat.drive, 35);
    EXPECT_EQ(s.sat.mix, 40);
    EXPECT_EQ(s.lim.ceiling, -0.3);
    EXPECT_EQ(s.lim.gain, 8);
    EXPECT_EQ(s.lim.rel, 60);
    EXPECT_EQ(s.width.w, 115);
    EXPECT_EQ(s.eq.bands[0].f, 70);
    EXPECT_EQ(s.eq.bands[0].g, 1.5);
    EXPECT_EQ(s.comp.knee, 8); // not named: default

    s = *presetSettings("Suno → Spotify").value;
    EXPECT_EQ(s.eq.bands[3].q, 1.2);
    EXPECT_EQ(s.eq.bands[3].f, 3500);
    EXPECT_EQ(s.eq.bands[3].g, -2);
    // The Club preset read just before turns saturation on. Finding it off here shows that each
    // lookup starts from its own default record rather than from one that lookups share.
    EXPECT_FALSE(s.sat.on); // the previous preset left nothing behind

    const auto unknown = presetSettings("Inconnu");
    EXPECT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error, "préréglage inconnu");
}

TEST(Settings, NoPresetTouchesSwitchesOffBandTypesBand3OrInput) {
    const auto d = DEFAULT();
    for (const auto& p : PRESETS()) {
        SCOPED_TRACE(p.name);
        const auto chosen = presetSettings(p.name);
        ASSERT_TRUE(chosen.ok());
        const MasteringSettings& s = *chosen.value;
        EXPECT_EQ(s.input, d.input);
        // Index 2 is the third band, compared whole: frequency, gain, q and type. The other bands
        // may be retuned by a preset, so the loop below holds them to their type alone.
        EXPECT_EQ(s.eq.bands[2], d.eq.bands[2]);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(s.eq.bands[i].type, d.eq.bands[i].type);
        // The saturation switch is left out on purpose, since a preset may turn it on, as "Club /
        // EDM fort" does.
        EXPECT_TRUE(s.eq.on && s.comp.on && s.width.on && s.lim.on);
    }
}

TEST(Settings, PresetAfterManualEditsReplacesEverything) {
    auto state = DEFAULT();
    // These three edits touch things presets leave at their defaults: the input, a switch and the
    // third band. They would survive if a preset were merged as a list of differences.
    state.input = 5;
    state.lim.on = false;
    state.eq.bands[2].g = 4;
    const MasteringSettings s = *presetSettings("Rap / Trap").value;
    // toJson() writes the full record, so this merge overwrites every field, including those the
    // preset never names. That is how input goes from 5 back to 0.
    assign(state, toJson(s));
    EXPECT_EQ(state, s);
    EXPECT_TRUE(state.lim.on);
    EXPECT_EQ(state.input, 0);
}

TEST(Settings, AssignMergesKnownKeysOnly) {
    struct Case {
        const char* name;
        const char* json;
        // A plain function pointer is enough because the lambdas in the table capture nothing; a
        // check that needs a local variable would call for another type.
        void (*check)(const MasteringSettings&);
    };
    const Case cases[] = {
        {"extra top-level key and extra band ignored",
         R"({"foo":1,"eq":{"bands":[{},{},{},{},{},{"type":"peaking","f":1,"g":9,"q":1}]},"input":2})",
         [](const MasteringSettings& s) {
             // The five empty objects change nothing, and the sixth band has no slot to go to, so
             // its values are dropped without stopping the merge: input still becomes 2.
             auto d = DEFAULT();
             d.input = 2;
             EXPECT_EQ(s, d);
         }},
        {"three bands: bands 4 and 5 keep their values", R"({"eq":{"bands":[{"g":1},{"g":2},{"g":3}]}})",
         [](const MasteringSettings& s) {
             EXPECT_EQ(s.eq.bands[0].g, 1);
             EXPECT_EQ(s.eq.bands[2].g, 3);
             // A list shorter than five is matched by position from the start, and the bands it
             // doesn't reach are left as they were rather than reset or removed.
             EXPECT_EQ(s.eq.bands[3], DEFAULT().eq.bands[3]);
             EXPECT_EQ(s.eq.bands[4], DEFAULT().eq.bands[4]);
         }},
        {"wrong types keep the current value",
         R"({"input":"5","eq":{"on":1,"hpf":null,"bands":[{"type":"notch","f":"x"}]},"comp":[1,2],)"
         R"("lim":{"on":"yes","gain":3}})",
         [](const MasteringSettings& s) {
             // Each field is judged by itself. In the "lim" object the switch is a string and is
             // skipped, yet the gain of 3 beside it is taken. A number is not accepted for a
             // switch, nor a numeric string for a number.
             auto d = DEFAULT();
             d.lim.gain = 3;
             EXPECT_EQ(s, d);
         }},
        {"bands given as a record keyed by index",
         R"({"eq":{"bands":{"1":{"f":300},"7":{"f":1},"x":{"f":2}}}})",
         [](const MasteringSettings& s) {
             // Key "1" reaches the second band. Key "7" is past the five bands and "x" is not an
             // index, so both are dropped.
             auto d = DEFAULT();
             d.eq.bands[1].f = 300;
             EXPECT_EQ(s, d);
         }},
        {"not a record at top level", R"([1,2,3])",
         [](const MasteringSettings& s) { EXPECT_EQ(s, DEFAULT()); }},
        {"partial sub-records", R"({"sat":{"on":true},"width":{"w":0},"comp":{"knee":0,"makeup":1.5}})",
         [](const MasteringSettings& s) {
             // Zero is a value and not an absence: a width of 0 replaces 100 and a knee of 0
             // replaces 8. Fields missing from a sub-record keep their defaults.
             auto d = DEFAULT();
             d.sat.on = true;
             d.width.w = 0;
             d.comp.knee = 0;
             d.comp.makeup = 1.5;
             EXPECT_EQ(s, d);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = DEFAULT();
        assign(s, J::parse(c.json));
        c.check(s);
    }
}

TEST(Settings, LoadSettingsPresetThenFileWithRangesChecked) {
    struct Case {
        const char* name;
        const char* preset;
        std::optional<std::string_view> file;
        SettingsFault fault;
        const char* says; // part of the message, or the value of lim.gain when loaded
    };
    // When several numbers are out of range, the one reported is the first in the record's order,
    // not the file's: the text with ceiling -7 ahead of input -13 must yield a message about
    // input.
    const Case cases[] = {
        {"defaults", "", std::nullopt, SettingsFault::none, "0"},
        {"preset alone", "Club / EDM fort", std::nullopt, SettingsFault::none, "8"},
        {"the file wins over the preset", "Club / EDM fort", R"({"lim":{"gain":3.5},"extra":1})",
         SettingsFault::none, "3.5"},
        {"unknown preset, listing the valid ones", "Inconnu", std::nullopt, SettingsFault::unknownPreset,
         "preset inconnu « Inconnu » ; presets : \"Neutre\", \"Streaming équilibré\""},
        {"not JSON", "", R"({"input": )", SettingsFault::notAnObject,
         "le fichier de réglages doit contenir un objet JSON"},
        {"a list, not an object", "", "[1]", SettingsFault::notAnObject, "objet JSON"},
        {"first number out of range, named with a true minus", "", R"({"lim":{"ceiling":-7},"input":-13})",
         SettingsFault::outOfRange, "« input » vaut \u221213, hors de la plage \u221212 … 12"},
        {"a band out of range in a list", "", R"({"eq":{"bands":[{},{},{"g":1000}]}})",
         SettingsFault::outOfRange, "« eq.bands[2].g » vaut 1000"},
        // The merge reaches bands keyed by index too: so does the check.
        {"a band out of range in a record keyed by index", "", R"({"eq":{"bands":{"3":{"q":0}}}})",
         SettingsFault::outOfRange, "« eq.bands[3].q » vaut 0, hors de la plage 0.2 … 10"},
        {"wrong types are left to the merge", "", R"({"lim":{"gain":"x"},"eq":{"hpf":null}})",
         SettingsFault::none, "0"},
        {"the edges of the ranges are accepted", "", R"({"lim":{"gain":24,"ceiling":-6},"eq":{"hpf":10}})",
         SettingsFault::none, "24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = loadSettings(c.preset, c.file);
        EXPECT_EQ(r.kind, c.fault);
        // The column "says" has two readings. For a load that succeeds it is parsed as the
        // expected gain, so "3.5" shows the file replacing the 8 set by the Club preset; otherwise
        // it is searched for in the message.
        if (c.fault == SettingsFault::none) {
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.value->lim.gain, std::stod(c.says));
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        }
    }
}

// The three rules of the one entry point, on the same partial records.
TEST(Settings, MergeSettingsRules) {
    struct Case {
        const char* name;
        const char* json;
        SettingsFault strict, checked; // the fault under each refusing rule
        const char* says;              // part of the strict message
        double ceilingWhenClamped;     // lim.ceiling after the clamped merge
    };
    constexpr auto none = SettingsFault::none, range = SettingsFault::outOfRange,
                   field = SettingsFault::badField;
    // Rows that leave the ceiling alone, or give it no usable value, expect -1, its default. A
    // ceiling of -500 is clamped to -6, while -2 and -3 are inside the range and stay. An unknown
    // key or a wrong type doesn't stop its neighbours from being merged under the clamped rule.
    const Case cases[] = {
        {"in range", R"({"lim":{"ceiling":-2}})", none, none, "", -2},
        {"a huge input", R"({"input":1e308})", range, range, "« input » vaut 1e+308, hors de la plage", -1},
        {"a ceiling far below its range", R"({"lim":{"ceiling":-500}})", range, range,
         "« lim.ceiling » vaut \u2212500, hors de la plage \u22126 … 0", -6},
        {"a negative low cut", R"({"eq":{"hpf":-5}})", range, range, "« eq.hpf » vaut \u22125", -1},
        {"a ratio of zero", R"({"comp":{"ratio":0}})", range, range, "« comp.ratio » vaut 0", -1},
        {"a band gain of 1e308", R"({"eq":{"bands":[{"g":1e308}]}})", range, range, "« eq.bands[0].g »", -1},
        {"an unknown key", R"({"lim":{"ceiling":-3,"loud":1}})", field, none, "réglage inconnu : lim.loud",
         -3},
        {"a wrong type", R"({"lim":{"ceiling":-3,"on":1}})", field, none, "type inattendu pour lim.on", -3},
        {"an unknown filter kind", R"({"eq":{"bands":[{"type":"notch"}]}})", field, none,
         "type inattendu pour eq.bands[0].type", -1},
        {"too many bands", R"({"eq":{"bands":[{},{},{},{},{},{}]}})", field, none,
         "trop d'éléments dans eq.bands", -1},
        {"bands keyed by index", R"({"eq":{"bands":{"1":{"f":300}}}})", field, none,
         "type inattendu pour eq.bands", -1},
        {"not an object", "[1]", SettingsFault::notAnObject, SettingsFault::notAnObject, "objet", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const J partial = J::parse(c.json);
        // Each rule gets its own fresh base, so the outcome of one can't affect the next.
        const auto strict = mergeSettings(DEFAULT(), partial, SettingsRule::strict);
        EXPECT_EQ(strict.kind, c.strict);
        if (c.strict != none) {
            EXPECT_NE(strict.error.find(c.says), std::string::npos) << strict.error;
        }
        // The checked rule differs from the strict one only on malformed fields, which it lets
        // through; numbers out of range and a top level that isn't an object are refused by both.
        EXPECT_EQ(mergeSettings(DEFAULT(), partial, SettingsRule::checked).kind, c.checked);
        const auto clamped = mergeSettings(DEFAULT(), partial, SettingsRule::clamped);
        // The clamped rule has no refusal, even for a list at top level, which leaves the base as
        // it was. The assertion has to come before the value is dereferenced.
        ASSERT_TRUE(clamped.ok());
        EXPECT_EQ(clamped.value->lim.ceiling, c.ceilingWhenClamped);
        // Checks the whole merged record, so rows about input, ratio or band gain are covered too,
        // though the table only lists the expected ceiling.
        EXPECT_TRUE(firstOutOfRange(toJson(*clamped.value)) == std::nullopt) << toJson(*clamped.value).dump();
    }
}

// A stored record of values outside every range comes back inside them, a non-finite number
// keeping the value it replaced.
TEST(Settings, ClampedMergeBringsEveryNumberIntoRange) {
    // The record is built in memory rather than parsed because JSON text can't carry infinity or
    // NaN.
    J wild = toJson(DEFAULT());
    wild["input"] = 1e308;
    wild["eq"]["hpf"] = -5;
    wild["eq"]["bands"][2]["q"] = 0;
    wild["comp"]["ratio"] = std::numeric_limits<double>::infinity();
    wild["lim"]["ceiling"] = -500;
    wild["width"]["w"] = std::numeric_limits<double>::quiet_NaN();
    auto s = DEFAULT();
    assign(s, wild);
    // Finite numbers go to the nearest end of their range: 1e308 comes down to 12, a low cut of -5
    // goes up to 10 and a q of 0 goes up to 0.2.
    EXPECT_EQ(s.input, 12);
    EXPECT_EQ(s.eq.hpf, 10);
    EXPECT_EQ(s.eq.bands[2].q, 0.2);
    // Infinity is not handled as a very large number: it would otherwise land on the top of the
    // range, as 1e308 does for input.
    EXPECT_EQ(s.comp.ratio, DEFAULT().comp.ratio);
    EXPECT_EQ(s.lim.ceiling, -6);
    EXPECT_EQ(s.width.w, DEFAULT().width.w);
}

} // namespace
} // namespace selvo
