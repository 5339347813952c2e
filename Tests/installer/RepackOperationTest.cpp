// The repack element's attributes, validation and estimates, the repack_into
// block's phases, and the readers of the option texts and the fork trailer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileOperations/ConverterKinds.h"
#include "FileOperations/Repack.h"
#include "FileOperations/RepackTargetOperations.h"
#include "InstallerState.h"
#include "RepackTargets/FileTarget.h"
#include "RepackTargets/ForkTarget.h"
#include "RepackTargets/KRVTarget.h"
#include "Support/OperationProbe.h"
#include "Support/RecordingTarget.h"
#include "SymbolTable.h"
#include "Support/TestSupport.h"

namespace
{

using Varnholt::Test::RecordingTarget;
using Strings = std::vector<std::string>;

// The repack of the attribute pairs, and the status of its creation.
std::unique_ptr<Repack> MakeRepack(const Strings& pairs, InstallerStatus* status = nullptr)
{
    // The array points into the strings of pairs, so it is valid only while they live, which
    // covers the call to Create.
    std::vector<const char*> attributes;
    for (const std::string& text : pairs)
        attributes.push_back(text.c_str());
    // Create gets no count; the null pointer marks the end of the name and value list.
    attributes.push_back(nullptr);
    FileOperationPointer operation;
    // An operation is expected even when creation reports an error, and the attribute cases assert
    // this before calling Validate on it.
    const InstallerStatus created = Repack::Create(operation, attributes.data());
    if (status != nullptr)
        *status = created;
    // Create makes a Repack behind the base class pointer, so the downcast holds. Ownership moves
    // from one smart pointer to the other.
    return std::unique_ptr<Repack>(static_cast<Repack*>(operation.release()));
}

std::string Hex(const std::uint8_t* bytes, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += FormatString("%02X", bytes[i]);
    return text;
}

// Installer state, conflict manager and symbols are global, and a repack target set by one test
// would be seen by the next, so they are reset around each test.
class RepackOperationTest : public ::testing::Test
{
  protected:
    RepackOperationTest() { g_installerState.Reset(); }
    ~RepackOperationTest() override
    {
        g_installerState.Reset();
        g_conflictManager.Reset();
        Symbols.ResetToDefaults();
    }
};

TEST_F(RepackOperationTest, AttributesAndValidation)
{
    // Mixes upper and lower case digits, so that one text tests both.
    const std::string md5Text = "0Fa1b2c3d4e5f60718293a4b5c6d7e8F";
    // Each row gives the level expected of creation and of validation. The validation level counts
    // only where creation succeeds.
    const struct
    {
        const char* name;
        Strings attributes;
        std::int32_t createLevel;
        std::int32_t validateLevel;
        const char* messagePart; // of the creation's or else the validation's message
    } cases[] = {
        {"to defaults to input 0", {"input0", "a\\b.txt", "size", "10"}, SUCCESS, SUCCESS, ""},
        {"estimate", {"input0", "a", "size", "1234?"}, SUCCESS, SUCCESS, ""},
        {"empty size", {"input0", "a", "size", ""}, SUCCESS, SUCCESS, ""},
        // 2^63 - 1 keeps its low 32 bits, which read as no size.
        {"saturating size", {"input0", "a", "size", "9999999999999999999999999"}, SUCCESS, WARNING, ""},
        {"no size", {"input0", "a"}, SUCCESS, WARNING, "No size was given for \"a\". (Repack::Validate)"},
        {"second type", {"type", "raw", "type", "ogg", "input0", "a", "size", "1"}, ERROR, SUCCESS,
         "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)"},
        {"unknown keyword", {"type", "RAW", "input0", "a", "size", "1"}, ERROR, SUCCESS,
         "Unrecognized attribute \"RAW\". (AttributeParser::Parse)"},
        {"unknown attribute", {"input9", "a", "size", "1"}, ERROR, ERROR,
         "Unrecognized attribute \"input9\". (AttributeParser::Parse)"},
        {"patch with one input", {"type", "patch", "input0", "x\\a", "size", "1"}, SUCCESS, ERROR,
         "Converter for \"x/a\" cannot take 1 input(s). (Repack::Validate)"},
        {"patch with two", {"type", "patch", "input0", "a", "input1", "p", "size", "1"}, SUCCESS, SUCCESS, ""},
        {"delete marker with an input", {"type", "deletemarker", "input0", "a", "size", "0"}, SUCCESS, ERROR,
         "cannot take 1 input(s)"},
        {"an input climbing out", {"input0", "..\\x", "size", "1"}, SUCCESS, ERROR,
         "Invalid path \"../x\" in the installer file list. <ContactTechSupport> (Repack::Validate)"},
        {"md5 of 31", {"input0", "a", "size", "1", "md5", md5Text.substr(0, 31)}, SUCCESS, SUCCESS, ""},
        {"md5 of 33", {"input0", "a", "size", "1", "md5", md5Text + "0"}, SUCCESS, SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerStatus created;
        auto repack = MakeRepack(c.attributes, &created);
        ASSERT_NE(repack, nullptr);
        EXPECT_EQ(created.GetLevel(), c.createLevel) << created.GetMessage();
        // Validate is called even after a failed creation, so it must cope with a partly filled
        // operation.
        const InstallerStatus validated = repack->Validate();
        if (c.createLevel == SUCCESS) {
            EXPECT_EQ(validated.GetLevel(), c.validateLevel) << validated.GetMessage();
        }
        // The text is looked for in the first message that matters: creation's if that failed,
        // otherwise validation's. A partial match is enough, so rows may leave out the rest of a
        // message.
        const std::string& message = c.createLevel != SUCCESS ? created.GetMessage() : validated.GetMessage();
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    }

    auto plain = MakeRepack({"input0", "a\\b.txt", "size", "10"});
    plain->Validate();
    // The default destination keeps the backslash of the list, whereas the validation messages
    // above show paths with forward slashes.
    EXPECT_EQ(plain->GetTo(), "a\\b.txt");
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(plain->GetConverter()), nullptr);

    auto estimate = MakeRepack({"input0", "a", "size", "1234?"});
    // The question mark is not part of the number: "1234?" gives 1234 and sets the estimate flag.
    EXPECT_EQ(estimate->GetSize(), 1234u);
    EXPECT_TRUE(estimate->IsSizeEstimate());
    auto empty = MakeRepack({"input0", "a", "size", ""});
    EXPECT_EQ(empty->GetSize(), 0u);
    EXPECT_FALSE(empty->IsSizeEstimate());
    // The text is read as a 64-bit signed number that stops at its maximum, then cut to 32 bits.
    // So 4294967297, which is 2^32 + 1, becomes 1, and -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(MakeRepack({"size", "9999999999999999999999999"})->GetSize(), 0xFFFFFFFFu);
    EXPECT_EQ(MakeRepack({"size", "4294967297"})->GetSize(), 1u);
    EXPECT_EQ(MakeRepack({"size", "-1"})->GetSize(), 0xFFFFFFFFu);

    // The second type is refused, not swapped in, so the converter of "raw" remains.
    auto twoTypes = MakeRepack({"type", "raw", "type", "ogg"});
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(twoTypes->GetConverter()), nullptr);

    // Without a suffix, input1 reads channel 1; input3_channel5 names its channel explicitly. The
    // attribute "from" is another way to give input 0, on channel 0.
    auto channels = MakeRepack({"input1", "p", "input3_channel5", "q", "from", "f"});
    EXPECT_EQ(channels->GetInput(1), "p");
    EXPECT_EQ(channels->GetChannel(1), 1u);
    EXPECT_EQ(channels->GetInput(3), "q");
    EXPECT_EQ(channels->GetChannel(3), 5u);
    EXPECT_EQ(channels->GetInput(0), "f");
    EXPECT_EQ(channels->GetChannel(0), 0u);

    const std::uint8_t zero[16] = {};
    // A digest text that is not exactly 32 digits is ignored without an error, which leaves the
    // stored digest at zero.
    EXPECT_EQ(std::memcmp(MakeRepack({"md5", md5Text.substr(0, 31)})->GetMD5(0), zero, 16), 0);
    EXPECT_EQ(std::memcmp(MakeRepack({"md5", md5Text + "0"})->GetMD5(0), zero, 16), 0);
    // The suffix picks the input the digest belongs to, here input 2. Either letter case gives the
    // same 16 bytes.
    auto md5 = MakeRepack({"md5_input2", md5Text});
    EXPECT_EQ(Hex(md5->GetMD5(2), 16), "0FA1B2C3D4E5F60718293A4B5C6D7E8F");
    std::string upper = md5Text;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Hex(MakeRepack({"md5", upper})->GetMD5(0), 16), "0FA1B2C3D4E5F60718293A4B5C6D7E8F");

    // Without a size the estimates fall back to one byte and 1.0.
    auto* target = new RecordingTarget;
    // The target deletes itself when it is released, so ReleaseRepackTarget at the end of the test
    // frees it and nothing here may use it afterwards.
    target->SetDeleteOnRelease(true);
    auto noSize = MakeRepack({"input0", "a"});
    noSize->Validate();
    // The estimate multiplies in the target's factors, so a target has to be set before it is
    // asked for.
    ASSERT_TRUE(g_installerState.SetRepackTarget(target));
    EXPECT_EQ(noSize->CalculateDiskSpaceAndInstallDuration().GetLevel(), SUCCESS);
    EXPECT_EQ(noSize->diskSpace, 1u);
    EXPECT_EQ(noSize->installDuration, 1.0f);
    g_installerState.ReleaseRepackTarget();
}

// The fixture has cleared the installer state, so no target is open. Each phase must return an
// error naming itself rather than use a null target, which is why the full messages are compared.
TEST_F(RepackOperationTest, EveryPhaseButValidationAndPreloadNeedsATarget)
{
    auto repack = MakeRepack({"input0", "a", "size", "1"});
    repack->Validate();
    EXPECT_EQ(repack->CalculateDiskSpaceAndInstallDuration().GetMessage(),
              "Repack target was unspecified. (Repack::CalculateDiskSpaceAndInstallDuration)");
    EXPECT_EQ(repack->ConflictCheck().GetMessage(), "Repack target was unspecified. (Repack::ConflictCheck)");
    EXPECT_EQ(repack->Preflight().GetMessage(), "Repack target was unspecified. (Repack::Preflight)");
    EXPECT_EQ(repack->Execute().GetMessage(), "Repack target was unspecified. (Repack::Execute)");
    EXPECT_EQ(repack->Postflight().GetMessage(), "Repack target was unspecified. (Repack::Postflight)");
}

// The disk space is the size times the ratios of converter and target, and the duration is the
// size times both duration factors. For raw data in an archive target with the default ratio of
// 0.5, a size of 1000 gives 500 bytes and a duration of 1000 times 6, or 6000.
TEST_F(RepackOperationTest, SizeAndDurationOverConverterAndTarget)
{
    const float nan = std::nanf("");
    // The expected values are computed in float and then truncated, because the disk space is
    // compared exactly and a double calculation could round differently. The last four rows use
    // extreme ratios: they saturate or zero the disk space but leave the duration alone, as it
    // does not depend on the ratio.
    const struct
    {
        const char* type;
        const char* targetOptions; // null: a file target
        const char* size;
        std::uint32_t diskSpace;
        float duration;
    } cases[] = {
        {"raw", nullptr, "1000", 1000, 1000.0f},
        {"krvcopy", nullptr, "1000", 1000, 1000.0f * 0.2f},
        {"ogg", nullptr, "1000", static_cast<std::uint32_t>(1000.0f * 1.9f), 18000.0f},
        {"raw", "", "1000", 500, 6000.0f},
        {"ogg", "compression_ratio/0.25", "1000", static_cast<std::uint32_t>(1000.0f * 1.9f * 0.25f),
         1000.0f * 18.0f * 6.0f},
        {"ogg", "compression_ratio/1e30", "4000000000", 0xFFFFFFFFu, 4000000000.0f * 18.0f * 6.0f},
        {"raw", "compression_ratio/1e999", "10", 0xFFFFFFFFu, 60.0f},
        {"raw", "compression_ratio/-2", "1000", 0, 6000.0f},
        {"raw", "compression_ratio/nan", "1000", 0, 6000.0f},
    };
    (void)nan;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.targetOptions ? c.targetOptions : "file"));
        // A null options text chooses the file target, which adds no factor of its own. The
        // archive target is given a name, but an estimate needs no such file.
        RepackTarget* target = c.targetOptions != nullptr
                                   ? CreateKRVTarget("a.krv", ConflictResolution(), nullptr, c.targetOptions)
                                   : CreateFileTarget(ConflictResolution(), nullptr);
        // The installer state holds one target at a time, so every case releases its own before
        // the next is set.
        ASSERT_TRUE(g_installerState.SetRepackTarget(target));
        auto repack = MakeRepack({"type", c.type, "input0", "a", "size", c.size});
        repack->Validate();
        EXPECT_EQ(repack->CalculateDiskSpaceAndInstallDuration().GetLevel(), SUCCESS);
        EXPECT_EQ(repack->diskSpace, c.diskSpace);
        EXPECT_FLOAT_EQ(repack->installDuration, c.duration);
        EXPECT_EQ(g_installerState.ReleaseRepackTarget().GetLevel(), SUCCESS);
    }
    // Converting a float outside the range of the integer type is undefined in C++, so the helper
    // settles those cases itself: NaN and negative values give 0, and values from 2^32 up give the
    // maximum. Values in range lose their fraction, as 12.9 becomes 12.
    EXPECT_EQ(SaturatingDiskSpace(nan), 0u);
    EXPECT_EQ(SaturatingDiskSpace(INFINITY), 0xFFFFFFFFu);
    EXPECT_EQ(SaturatingDiskSpace(-INFINITY), 0u);
    EXPECT_EQ(SaturatingDiskSpace(4294967296.0f), 0xFFFFFFFFu);
    EXPECT_EQ(SaturatingDiskSpace(12.9f), 12u);
}

// An option text is a row of keys and values separated by slashes, so the third and fourth parts
// of the first text are the compression_ratio key and its value.
TEST_F(RepackOperationTest, OptionTexts)
{
    const KRVTargetOptions options = KRVTargetOptions::Read("type_and_creator/Z!rvZyr!/compression_ratio/0.25");
    // The eight characters are split in two, each half packed with its first character in the
    // highest byte: Z, !, r, v are 5A, 21, 72, 76.
    EXPECT_EQ(options.type, 0x5A217276u);
    EXPECT_EQ(options.creator, 0x5A797221u);
    EXPECT_FLOAT_EQ(options.compressionRatio, 0.25f);
    EXPECT_FALSE(options.compressionDisabled);
    EXPECT_TRUE(KRVTargetOptions::Read("disable_compression/1").compressionDisabled);
    EXPECT_FALSE(KRVTargetOptions::Read("disable_compression/0").compressionDisabled);
    // A number too large to hold still counts as nonzero, so it disables compression rather than
    // wrapping round to zero.
    EXPECT_TRUE(KRVTargetOptions::Read("disable_compression/99999999999999999999").compressionDisabled);
    // Reading stops at the first empty key or value.
    EXPECT_FLOAT_EQ(KRVTargetOptions::Read("x//compression_ratio/0.25").compressionRatio, 0.5f);
    // A key without a value is not applied, and the ratio stays at its default of 0.5.
    EXPECT_FLOAT_EQ(KRVTargetOptions::Read("compression_ratio").compressionRatio, 0.5f);
    // Four characters instead of eight set nothing; the type is not filled in halfway.
    EXPECT_EQ(KRVTargetOptions::Read("type_and_creator/Z!rv").type, 0u);
    // Overflow gives infinity rather than an error, which is what makes the disk space saturate in
    // the size test.
    EXPECT_TRUE(std::isinf(KRVTargetOptions::Read("compression_ratio/1e999").compressionRatio));

    // Only the presence of the key with some value counts, so even "delete_marker/0" is a match.
    // The key may stand at any pair but must match in case.
    EXPECT_TRUE(HasDeleteMarkerOption("delete_marker/1"));
    EXPECT_TRUE(HasDeleteMarkerOption("x/y/delete_marker/0"));
    EXPECT_FALSE(HasDeleteMarkerOption("Delete_marker/1"));
    EXPECT_FALSE(HasDeleteMarkerOption("delete_marker"));

    // The extension is compared without regard to case and taken from the last path component, so
    // the dot in "dir.krv" does not count for the file inside it.
    const struct
    {
        const char* name;
        bool stored;
    } names[] = {{"a.mp3", true}, {"a.dat", false}, {"a.KRV", true}, {"noext", false}, {"Movies\\intro.Bik", true},
                 {"x.smk", true}, {"x.avi", true},  {"x.zip", true}, {"dir.krv\\file", false}};
    for (const auto& n : names)
        EXPECT_EQ(IsStoredMemberName(n.name), n.stored) << n.name;
}

TEST_F(RepackOperationTest, ForkTrailers)
{
    // Eight filler bytes stand before the 32-byte trailer, so the reader has to find it from the
    // end of the data, not from the start.
    std::vector<std::uint8_t> data(40, 0xEE);
    // Fields are stored with the low byte first. The bytes 0B 00 34 12 form 0x1234000B, whose low
    // half holds the flags and whose high half is returned by FinderFlags. The bytes after the
    // creator are left zero.
    const std::uint8_t trailer[32] = {':', 'V', 'E', 'R', 0, 0, 0, 0, 0x0B, 0, 0x34, 0x12,
                                      0x76, 0x72, 0x21, 0x5A, 0x21, 0x72, 0x79, 0x5A};
    std::memcpy(data.data() + 8, trailer, 32);
    ForkTrailer read;
    ASSERT_TRUE(ForkTrailer::Read(data.data(), 40, &read));
    EXPECT_EQ(read.flags & 0xFFFF, 0x0Bu);
    EXPECT_EQ(read.FinderFlags(), 0x1234);
    EXPECT_EQ(read.type, 0x5A217276u); // "Z!rv"
    EXPECT_EQ(read.creator, 0x5A797221u);
    // One byte less than a trailer: the length must be checked before anything is read from the
    // end.
    EXPECT_FALSE(ForkTrailer::Read(data.data(), 31, &read));
    EXPECT_FALSE(ForkTrailer::Read(data.data() + 1, 39, &read) && read.type == 0);
    // Changing the first byte of the tag is enough for the trailer to be refused, so plain data is
    // not taken for one.
    data[8] = ';';
    EXPECT_FALSE(ForkTrailer::Read(data.data(), 40, &read));
}

// --- repack_into through the parser and the phase runners.

class RepackIntoTest : public RepackOperationTest
{
  protected:
    InstallerStatus Parse(const std::string& document) { return Varnholt::Test::ParseDocument(document, list); }
    OperationList list;
};

TEST_F(RepackIntoTest, Blocks)
{
    // A symbol reference as the type is not expanded.
    {
        InstallerStatus status;
        FileOperationPointer op;
        const char* attributes[] = {"type", "{Kind}", nullptr};
        status = OpenRepackTarget::Create(op, attributes);
        EXPECT_EQ(status.GetLevel(), ERROR);
        // The message quotes the braces unchanged, which shows that the reference was compared as
        // literal text.
        EXPECT_NE(status.GetMessage().find("Unrecognized repack type \"{Kind}\"."), std::string::npos);
        // An operation exists despite the error, and it must go on failing in validation so that
        // the bad type cannot slip through later.
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->Validate().GetLevel(), ERROR);
    }

    // A "krv" block: no target in validation; one in the size phase whose
    // factors the repacks read; released without touching any file.
    ASSERT_EQ(Parse("<then><target location=\"root\"><repack_into type=\"krv\" container=\"/nonexistent/a.krv\" "
                    "options=\"compression_ratio/0.25\">"
                    "<repack input0=\"a\" size=\"1000\"/></repack_into></target></then>")
                  .GetLevel(),
              SUCCESS);
    EXPECT_TRUE(Varnholt::Test::RunValidate(list).completed);
    // Validation must leave no target open. The same check after the size phase shows that the end
    // of the block released the one it used.
    EXPECT_EQ(g_installerState.GetRepackTarget(), nullptr);
    EXPECT_TRUE(Varnholt::Test::RunCalculate(list).completed);
    EXPECT_EQ(g_installerState.GetRepackTarget(), nullptr);
    // The size of 1000 times the ratio of 0.25 gives 250; the default ratio would give 500, so the
    // block's options did reach the repack inside it.
    EXPECT_EQ(list.GetTotalDiskSpace(), 250u);
    EXPECT_EQ(access("/nonexistent/a.krv", F_OK), -1);
}

// An archive block changes a single file on disk, its container, so that is registered and its
// members are not. A file block writes one file for each repack, so each destination is
// registered, and its container attribute has no effect.
TEST_F(RepackIntoTest, TheConflictPhaseRegistersTheContainerOnceAndEachFile)
{
    Varnholt::Test::TempFolder folder;
    const std::string root = folder.Path();
    ASSERT_EQ(Parse("<then><pass/><target location=\"root\">"
                    "<repack_into type=\"krv\" container=\"" + root + "/a.krv\">"
                    "<repack input0=\"m1\" size=\"1\"/><repack input0=\"m2\" size=\"1\"/>"
                    "<repack input0=\"m3\" size=\"1\"/></repack_into>"
                    "<repack_into type=\"file\" container=\"" + root + "/ignored.krv\" options=\"x/y\">"
                    "<repack input0=\"in\" to=\"" + root + "/f1\" size=\"1\"/>"
                    "<repack input0=\"in\" to=\"" + root + "/f2\" size=\"1\"/></repack_into>"
                    "</target></then>")
                  .GetLevel(),
              SUCCESS);
    // The phase runs without validation before it, so registering must not depend on anything
    // validation prepares.
    const Varnholt::Test::PhaseRun run = Varnholt::Test::RunConflictCheck(list);
    EXPECT_TRUE(run.completed);
    for (const auto& status : run.statuses)
        ADD_FAILURE() << status.GetMessage();
    for (const char* name : {"a.krv", "f1", "f2"}) {
        const ObjectInfo* object = g_conflictManager.FindObject(root + "/" + name);
        ASSERT_NE(object, nullptr) << name;
        ASSERT_GE(object->pass.size(), 2u);
        // Index 1 is the pass opened by the pass element at the start of the document, which is
        // where these operations belong.
        EXPECT_EQ(object->pass[1].state, fileWillBeCreated) << name;
    }
    // Members are looked up both beside the container and below it, so neither way of joining the
    // names may have registered them.
    for (const char* name : {"m1", "ignored.krv", "a.krv/m1"})
        EXPECT_EQ(g_conflictManager.FindObject(root + "/" + name), nullptr) << name;
}

TEST_F(RepackIntoTest, NestedBlocksAndAnUnmatchedEndAreErrorsThatStopNothingButThePhase)
{
    const struct
    {
        const char* document;
        const char* message;
    } cases[] = {
        {"<then><repack_into type=\"file\"><repack_into type=\"fork\"></repack_into></repack_into></then>",
         "Nested <repack_into> blocks are not allowed. <ContactTechSupport> (OpenRepackTarget::InternalExecute)"},
        {"<then><repack_into type=\"file\"></repack_into></then><then></repack_into></then>", nullptr},
    };
    (void)cases;
    list.Clear();
    // The parser accepts nested blocks because the tags pair up. The nesting is found only when a
    // phase runs and the inner block opens while the outer target is still set.
    ASSERT_EQ(Parse(cases[0].document).GetLevel(), SUCCESS);
    const Varnholt::Test::PhaseRun nested = Varnholt::Test::RunPreflight(list);
    EXPECT_FALSE(nested.completed);
    ASSERT_FALSE(nested.statuses.empty());
    EXPECT_EQ(nested.statuses[0].GetMessage(), cases[0].message);
    // The phase stopped before the outer block's end was reached, yet no target may remain, or the
    // next phase would find one already open.
    EXPECT_EQ(g_installerState.GetRepackTarget(), nullptr);

    // An end without a block, made directly since the parser pairs tags.
    list.Clear();
    // An end tag has no attributes, so null is passed in place of a list.
    FileOperationPointer close;
    CloseRepackTarget::Create(close, nullptr);
    list.Append(std::move(close));
    // Uses execute where the nested case used preflight, so the two errors are seen in different
    // phases.
    const Varnholt::Test::PhaseRun unmatched = Varnholt::Test::RunExecute(list);
    EXPECT_FALSE(unmatched.completed);
    ASSERT_FALSE(unmatched.statuses.empty());
    EXPECT_EQ(unmatched.statuses[0].GetMessage(),
              "</repack_into> has no open <repack_into>. <ContactTechSupport> (CloseRepackTarget::ReleaseTarget)");
}

} // namespace
