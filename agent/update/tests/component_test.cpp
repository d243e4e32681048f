// The updatable components: patterns, scans, verification and proposals, on real directories.
#include <ov/update/basic_component.hpp>
#include <ov/update/component_factory.hpp>
#include <ov/update/file_info.hpp>
#include <ov/update/file_pattern.hpp>

#include "update_test_support.hpp"

#include <ov/options/config.hpp>

#include <framework/error.hpp>
#include <test_support/captured_log.hpp>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace update_test;
using ov::update::component_t;
using ov::update::file_info_t;
using ov::update::file_list_t;
using ov::update::file_pattern_t;
using ov::update::needed_flags_t;

// Starts from a default configuration, lets the callback set just the options a test needs, and
// only then hands the result to the holder, so everything not set by the callback keeps its
// default.
std::shared_ptr<ov_config_t> settings(const std::function<void(zl::OVAgentConfig&)>& adjust)
{
    zl::OVAgentConfig config;
    adjust(config);
    auto holder = ov_config_t::create();
    holder->set_config(config);
    return holder;
}

std::vector<std::string> to_vector(const google::protobuf::RepeatedPtrField<std::string>& field)
{
    return {field.begin(), field.end()};
}

// Reduces the placements of a request to plain pairs in their stored order, so a comparison with
// an expected vector checks the order as well as the content.
std::vector<std::pair<std::string, std::string>> placements(const zl::InstallRequest& request)
{
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : request.to_place())
        items.emplace_back(item.source(), item.destination());
    return items;
}

TEST(FilePattern, CapturedNames)
{
    const file_pattern_t vdb(".vdb");
    struct case_t {
        const char* name;
        const char* captured; // null: does not fit
    };
    // Matching looks at the last path component and strips at most one ".lzma". So
    // "dir/sub/x.vdb.lzma" gives "x.vdb", while "x.vdb.lzma.lzma" still ends in ".lzma" after one
    // strip and does not fit. Case counts, and a directory that carries the suffix, as in
    // "x.vdb/y", does not help.
    const case_t cases[] = {
        {"x.vdb", "x.vdb"},
        {"x.vdb.lzma", "x.vdb"},
        {"dir/sub/x.vdb.lzma", "x.vdb"},
        {".vdb", ".vdb"},
        {"x.vdb.lzma.lzma", nullptr},
        {"x.vdbx", nullptr},
        {"x.vdb/y", nullptr},
        {"xvdb", nullptr},
        {"x.VDB", nullptr},
        {"a.vdb/b.vdb", "b.vdb"},
        {"", nullptr},
        {"x.vdb.lzm", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = vdb.captured(c.name);
        // Must be an ASSERT: it ends the test on a mismatch, so the dereference below is never
        // reached with an empty optional.
        ASSERT_EQ(found.has_value(), c.captured != nullptr);
        if (c.captured) {
            EXPECT_EQ(*found, c.captured);
        }
    }
    // Suffixes are literal: "." is no wildcard.
    EXPECT_FALSE(file_pattern_t("zelvor32.dll").captured("zelvor32xdll"));
    EXPECT_TRUE(file_pattern_t("zelvor32.dll").captured("my-zelvor32.dll.lzma"));
    // Only names ending in the suffix itself are installed files.
    EXPECT_TRUE(vdb.names_installed_file("x.vdb"));
    EXPECT_FALSE(vdb.names_installed_file("x.vdb.lzma"));
    // The empty pattern takes nothing.
    EXPECT_FALSE(file_pattern_t("").captured("anything"));
    EXPECT_FALSE(file_pattern_t().captured(".vdb"));
}

TEST(FileLess, OrderingOfBothLayouts)
{
    const file_pattern_t vdb(".vdb");
    // The first flag chooses the layout: true orders by captured name, false by content. The
    // second is true in both.
    const ov::update::file_less_t by_name{&vdb, true, true};
    const ov::update::file_less_t by_content{&vdb, false, true};
    // a and a_packed differ in directory and packing but share the captured name "a.vdb" and the
    // content, so neither layout may put one before the other. The two odd names do not fit the
    // pattern: by name they come after fitting files and tie with each other, despite different
    // sizes and digests.
    const file_info_t a{"a.vdb", 5, "bb"}, a_packed{"x/a.vdb.lzma", 5, "bb"}, b{"b.vdb", 1, "aa"}, odd1{"odd", 1, "aa"},
        odd2{"other", 9, "zz"};
    EXPECT_TRUE(by_name(a, b));
    EXPECT_FALSE(by_name(a, a_packed));
    EXPECT_FALSE(by_name(a_packed, a));
    EXPECT_TRUE(by_name(b, odd1));
    EXPECT_FALSE(by_name(odd1, odd2));
    EXPECT_FALSE(by_name(odd2, odd1));
    EXPECT_TRUE(by_content(b, a));
    EXPECT_TRUE(by_content(odd1, a));
    // Both sizes are 5, so the digest decides: "ba" comes before "bb". The empty name shows that
    // this layout needs no captured name to order two records.
    EXPECT_TRUE(by_content(file_info_t{"", 5, "ba"}, a));
    EXPECT_FALSE(by_content(a, a_packed));
}

// A "vdb" component over a directory of the scratch area.
struct directory_fixture_t {
    // The directory is created before the component is configured, because start_update() on a
    // missing folder throws EC_BAD_CONFIG.
    directory_fixture_t()
    {
        fs::create_directories(dir);
        component = ov::update::component_factory_t::create_vdb();
        config = settings([&](zl::OVAgentConfig& c) { c.set_virus_base_dir(dir.string()); });
        // True means that the configuration changed, which the first one with a directory does.
        EXPECT_TRUE(component->apply_configuration(*config));
    }
    // The returned record is read back from the written file, so its size and MD5 are those a scan
    // will find.
    file_info_t put(const std::string& name, const std::string& content)
    {
        write_file(dir / name, content);
        return ov::update::file_info_of(dir / name);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    scratch_t scratch;
    // Initialised from scratch, so it has to stay declared after it: members are initialised in
    // order of declaration.
    fs::path dir = scratch / "bases";
    std::shared_ptr<component_t> component;
    std::shared_ptr<ov_config_t> config;
};

// Builds an offered record with the true size and MD5 of the content but a freely chosen name,
// which may carry directories or ".lzma". The bytes are written to a scratch area of its own, so
// they never show up in the directory a component scans.
file_info_t record(const std::string& name, const std::string& content)
{
    scratch_t scratch;
    write_file(scratch / "f", content);
    auto info = ov::update::file_info_of(scratch / "f");
    info.name = name;
    return info;
}

// A file is read as it is found when opened: a link or a FIFO put in its place after it was
// listed is neither followed nor waited for.
TEST(FileInfo, ReadsOnlyTheRegularFileFoundAtThePath)
{
    scratch_t scratch;
    write_file(scratch / "target", "content");
    fs::create_symlink(scratch / "target", scratch / "link");
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    // The link points to a readable file, so its failure comes from being a link and not from a
    // missing target. A plain blocking open of the FIFO would hang here, since nothing ever opens
    // it for writing.
    for (const char* name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ov::update::file_info_of(scratch / name), fs::filesystem_error);
        EXPECT_THROW(ov::update::md5_of_file(scratch / name), fs::filesystem_error);
        EXPECT_THROW(ov::update::load_file(scratch / name), fs::filesystem_error);
    }
    EXPECT_EQ(ov::update::file_info_of(scratch / "target").size, 7u);
}

TEST(DirectoryComponent, ProposalTable)
{
    struct case_t {
        const char* name;
        std::vector<std::pair<std::string, std::string>> disk;    // name, content
        std::vector<std::pair<std::string, std::string>> offered; // name, content
        // One character for each offered file, in the order offered: '1' if the file is needed,
        // otherwise '0'.
        std::string flags;
        std::vector<std::pair<std::string, std::string>> to_place; // source, destination name
        std::vector<std::string> to_remove;
        std::vector<std::string> up_to_date;
    };
    // In "mixed", b.vdb matches the disk and is up to date, flag 0; c.vdb.lzma has other content
    // than c.vdb, so it is needed and goes to c.vdb; d.vdb is new; e.zls does not fit; a.vdb is no
    // longer offered and is removed. That gives "0110". In "twice the same", the one file on disk
    // accounts for one of the two equal records; the other is placed over the same path, and both
    // flags end as '1'.
    const std::vector<case_t> cases = {
        {"new packed file", {}, {{"x/y.vdb.lzma", "Y"}}, "1", {{"y.vdb.lzma", "y.vdb"}}, {}, {}},
        {"same file", {{"a.vdb", "A"}}, {{"a.vdb", "A"}}, "0", {}, {}, {"a.vdb"}},
        {"same file packed", {{"a.vdb", "A"}}, {{"a.vdb.lzma", "A"}}, "0", {}, {}, {"a.vdb"}},
        {"replaced file", {{"a.vdb", "A"}}, {{"a.vdb", "A2"}}, "1", {{"a.vdb", "a.vdb"}}, {}, {}},
        {"gone file", {{"a.vdb", "A"}, {"b.vdb", "B"}}, {{"b.vdb", "B"}}, "0", {}, {"a.vdb"}, {"b.vdb"}},
        {"not ours", {}, {{"y.txt", "T"}, {"y.kwo", "K"}}, "00", {}, {}, {}},
        {"twice the same",
         {{"a.vdb", "A"}},
         {{"a.vdb", "A"}, {"a.vdb", "A"}},
         "11",
         {{"a.vdb", "a.vdb"}},
         {},
         {"a.vdb"}},
        {"mixed",
         {{"a.vdb", "A"}, {"b.vdb", "B"}, {"c.vdb", "C"}, {"note.txt", "N"}},
         {{"b.vdb", "B"}, {"c.vdb.lzma", "C2"}, {"d.vdb", "D"}, {"e.zls", "E"}},
         "0110",
         {{"c.vdb.lzma", "c.vdb"}, {"d.vdb", "d.vdb"}},
         {"a.vdb"},
         {"b.vdb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        directory_fixture_t f;
        for (const auto& [name, content] : c.disk)
            f.put(name, content);
        file_list_t offered;
        for (const auto& [name, content] : c.offered)
            offered.push_back(record(name, content));
        // The scan happens here, so the files must be on disk before this call; propose() then
        // compares the offered list with what was found.
        f.component->start_update();
        needed_flags_t flags(offered.size(), '0');
        zl::InstallRequest request;
        f.component->propose(offered, flags, request);
        EXPECT_EQ(std::string(flags.begin(), flags.end()), c.flags);
        std::vector<std::pair<std::string, std::string>> places;
        // Only the destination gets the component's directory. The source stays a bare file name,
        // even for a file offered as "x/y.vdb.lzma".
        for (const auto& [source, destination] : c.to_place)
            places.emplace_back(source, f.at(destination));
        EXPECT_EQ(placements(request), places);
        std::vector<std::string> removed, same;
        for (const auto& name : c.to_remove)
            removed.push_back(f.at(name));
        for (const auto& name : c.up_to_date)
            same.push_back(f.at(name));
        EXPECT_EQ(to_vector(request.to_remove()), removed);
        EXPECT_EQ(to_vector(request.up_to_date()), same);
        // The note on disk that is no file of the component is never touched.
        EXPECT_TRUE(c.disk.size() < 4 || fs::exists(f.dir / "note.txt"));
    }
}

TEST(DirectoryComponent, VerifyCommitRollbackAndCache)
{
    auto log = test_support::capture_log();
    directory_fixture_t f;
    // Empty directory, empty committed list.
    EXPECT_TRUE(f.component->verify());
    const file_info_t a = f.put("a.vdb", "A");
    // One file on disk against an empty committed list: the counts differ, which is enough to
    // fail.
    EXPECT_FALSE(f.component->verify());
    EXPECT_TRUE(log->contains("Number of files not equal"));

    // An update that installs a.vdb and a packed b.vdb; the packed record takes the unpacked content.
    f.component->start_update();
    const file_info_t packed = record("b.vdb.lzma", "packed bytes");
    needed_flags_t flags(2, '0');
    zl::InstallRequest request;
    f.component->propose({a, packed}, flags, request);
    // Comes after propose(), which takes the offered record, and before commit(). It replaces the
    // packed size of 12 bytes with the unpacked 5 and sets the MD5 of "plain"; without it verify()
    // would compare the installed b.vdb with the packed file's values.
    f.component->note_unpacked({{packed, 5, record("", "plain").md5}});
    ov::cache::ComponentState before;
    f.component->serialize(before);
    f.component->rollback();
    ov::cache::ComponentState after_rollback;
    f.component->serialize(after_rollback);
    // Equal forms before and after the rollback show that serialize() writes the committed list
    // alone: a pending proposal does not reach the cache.
    EXPECT_EQ(before.SerializeAsString(), after_rollback.SerializeAsString());

    // The rollback dropped the pending list, so the whole sequence of start, propose and note runs
    // again before the commit.
    f.component->start_update();
    f.component->propose({a, packed}, flags, request);
    f.component->note_unpacked({{packed, 5, record("", "plain").md5}});
    f.component->commit();
    // What the daemon installs: the unpacked content under its captured name.
    f.put("b.vdb", "plain");
    EXPECT_TRUE(f.component->verify()) << log->text();

    // The cache form keeps the offered name with the unpacked size and MD5.
    ov::cache::ComponentState state;
    f.component->serialize(state);
    ASSERT_EQ(state.file_states_size(), 2);
    EXPECT_EQ(state.name(), "vdb");
    EXPECT_EQ(state.file_states(1).name(), "b.vdb.lzma");
    EXPECT_EQ(state.file_states(1).size(), 5u);

    // A restarted component verifies from the cache alone.
    auto again = ov::update::component_factory_t::create_vdb();
    // Configuration comes before the cached state: a component without one passes verify() without
    // a check and serializes no files even after deserialize().
    again->apply_configuration(*f.config);
    again->deserialize(state);
    EXPECT_TRUE(again->verify());
    f.put("b.vdb", "changed");
    EXPECT_FALSE(again->verify());
    // The message names the file as found on disk, with its new size: "changed" has 7 bytes where
    // 5 were committed.
    EXPECT_TRUE(log->contains("Files not equal: b.vdb(7, "));
}

TEST(DirectoryComponent, ScanRemovesNonRegularEntriesAndFailsOnTheRest)
{
    auto log = test_support::capture_log();
    directory_fixture_t f;
    f.put("a.vdb", "A");
    f.put("keep.vdb.lzma", "packed");
    // The link has a fitting name and a valid regular target, so a scan that followed links would
    // count it as a second file.
    fs::create_symlink(f.dir / "a.vdb", f.dir / "link.vdb");
    fs::create_directory(f.dir / "empty.vdb");
    f.component->start_update();
    // symlink_status looks at the link itself; a plain exists() would follow it and report on
    // a.vdb instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / "link.vdb")));
    EXPECT_FALSE(fs::exists(f.dir / "empty.vdb"));
    EXPECT_TRUE(fs::exists(f.dir / "keep.vdb.lzma"));
    EXPECT_TRUE(log->contains("Removing non-regular file: \"" + f.at("link.vdb") + "\""));
    auto* base = dynamic_cast<ov::update::component_base_t*>(f.component.get());
    ASSERT_NE(base, nullptr);
    // Only a.vdb counts. The packed file stays on disk but is not an installed file, since its
    // name does not end in the suffix itself.
    EXPECT_EQ(base->found_files().size(), 1u);

    // A directory that cannot be removed fails the scan with its own error (whoever may write in
    // the folder may have put it there); a missing folder is the configuration's fault.
    write_file(f.dir / "full.vdb" / "inside", "x");
    // A try block rather than EXPECT_THROW, because the error code is checked too. ADD_FAILURE
    // catches the case where nothing is thrown, which would otherwise pass unnoticed. verify()
    // scans the directory as start_update() does, so it meets the same error.
    try {
        f.component->verify();
        ADD_FAILURE() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENOTEMPTY, boost::system::system_category()));
    }
    EXPECT_TRUE(log->contains("Cannot check component \"vdb\" files: "));
    fs::remove_all(f.dir);
    try {
        f.component->start_update();
        ADD_FAILURE() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), sx_make_error_code(zl::EC_BAD_CONFIG));
    }
}

TEST(SingleFileComponent, EngineAtAnyPath)
{
    auto log = test_support::capture_log();
    scratch_t scratch;
    const fs::path path = scratch / "lib" / "engine.so";
    auto engine = ov::update::component_factory_t::create_engine();
    const auto config = settings([&](zl::OVAgentConfig& c) { c.set_core_engine_path(path.string()); });
    engine->apply_configuration(*config);

    // Missing file: nothing found; every fitting offered file is new and goes to the path.
    EXPECT_FALSE(engine->verify());
    EXPECT_TRUE(log->contains("No files on disk found"));
    engine->start_update();
    const file_list_t offered = {record("dir/zelvor32.dll.lzma", "E1"), record("other.dll", "X"),
                                 record("my-zelvor32.dll", "E2")};
    needed_flags_t flags(3, '0');
    zl::InstallRequest request;
    engine->propose(offered, flags, request);
    // "other.dll" does not end in "zelvor32.dll". The two that fit both go to the one configured
    // path, whatever their own names are.
    EXPECT_EQ(std::string(flags.begin(), flags.end()), "101");
    EXPECT_EQ(placements(request),
              (std::vector<std::pair<std::string, std::string>>{{"zelvor32.dll.lzma", path.string()},
                                                                {"my-zelvor32.dll", path.string()}}));
    EXPECT_EQ(request.to_remove_size(), 0);

    // A fresh installation: the file is there, nothing was committed.
    write_file(path, "E0");
    // Now the disk side has a file and the committed side has none, so the other message is
    // logged.
    EXPECT_FALSE(engine->verify());
    EXPECT_TRUE(log->contains("No files expected"));
    engine->start_update();
    const file_list_t one = {record("zelvor32.dll", "E1")};
    needed_flags_t flag(1, '0');
    zl::InstallRequest second;
    engine->propose(one, flag, second);
    // The one path is placed, and so never removed, although engine.so is not named like the
    // suffix.
    EXPECT_EQ(placements(second), (std::vector<std::pair<std::string, std::string>>{{"zelvor32.dll", path.string()}}));
    EXPECT_EQ(to_vector(second.to_remove()), std::vector<std::string>{});
    // Makes the list with E1 the expected one. The file on disk still holds E0 at this point, so
    // verify() can pass only after the new content is written. The names engine.so and
    // zelvor32.dll differ, which does not matter for a single file.
    engine->commit();
    write_file(path, "E1");
    EXPECT_TRUE(engine->verify());

    // A symbolic link to a file fails; a dangling one counts as no file.
    fs::remove(path);
    fs::create_symlink(scratch / "elsewhere", path);
    EXPECT_FALSE(engine->verify());
    write_file(scratch / "elsewhere", "E1");
    // The target holds exactly the committed content, so the exception is due to the link alone.
    EXPECT_THROW(engine->verify(), boost::system::system_error);
    EXPECT_TRUE(log->contains("Cannot check component \"engine\" file: "));
}

TEST(SingleFileComponent, AntispamCoreTakesItsSuffixFromTheSettings)
{
    auto log = test_support::capture_log();
    scratch_t scratch;
    const fs::path path = scratch / "core.so";
    auto core = ov::update::component_factory_t::create_antispam_core();
    const file_list_t offered = {record("libas.so", "S"), record("libas.so.lzma", "T"), record("x.kwo", "K")};

    const auto empty = settings([&](zl::OVAgentConfig& c) { c.set_antispam_core_path(path.string()); });
    // The path is new, so the configuration counts as changed even though the suffix is empty. An
    // empty suffix gives a pattern that takes nothing, hence "000" below.
    EXPECT_TRUE(core->apply_configuration(*empty));
    EXPECT_TRUE(log->contains("Config option AntispamCore is empty"));
    core->start_update();
    needed_flags_t flags(3, '0');
    zl::InstallRequest request;
    core->propose(offered, flags, request);
    EXPECT_EQ(std::string(flags.begin(), flags.end()), "000");

    // The suffix alone changes the pattern but is no change of configuration.
    const auto named = settings([&](zl::OVAgentConfig& c) {
        c.set_antispam_core_path(path.string());
        c.set_antispam_core("libas.so");
    });
    // False because the path is the same as before. A caller that reads the result as "nothing to
    // do" must still expect the pattern to differ: the same offered list now gives "110".
    EXPECT_FALSE(core->apply_configuration(*named));
    core->start_update();
    core->propose(offered, flags, request);
    EXPECT_EQ(std::string(flags.begin(), flags.end()), "110");
}

TEST(Component, UnconfiguredDoesNothing)
{
    auto zls = ov::update::component_factory_t::create_zls();
    EXPECT_FALSE(zls->is_configured());
    EXPECT_TRUE(zls->verify());
    zls->start_update();
    needed_flags_t flags(1, '0');
    zl::InstallRequest request;
    // The name would fit a configured component of this kind; the missing configuration alone
    // keeps the flag down and the request empty.
    zls->propose({{"a.zls", 1, "x"}}, flags, request);
    EXPECT_EQ(flags[0], '0');
    EXPECT_EQ(request.ByteSizeLong(), 0u);
    ov::cache::ComponentState state;
    state.add_file_states()->set_name("ignored");
    zls->deserialize(state);
    ov::cache::ComponentState out;
    zls->serialize(out);
    // The name is written even without a configuration, while the file state handed to
    // deserialize() does not come back.
    EXPECT_EQ(out.name(), "zls");
    EXPECT_EQ(out.file_states_size(), 0);

    // The kinds and their names.
    EXPECT_EQ(ov::update::component_factory_t::create_engine()->name(), "engine");
    EXPECT_EQ(ov::update::component_factory_t::create_antispam_core()->name(), "antispam core");
    EXPECT_EQ(ov::update::component_factory_t::create_vdb()->name(), "vdb");
    EXPECT_EQ(ov::update::component_factory_t::create_antispam()->name(), "antispam");
}

TEST(Component, AntispamAndZlsShareAProductApart)
{
    scratch_t scratch;
    const auto config = settings([&](zl::OVAgentConfig& c) {
        c.set_zls_dir((scratch / "zls").string());
        c.set_antispam_dir((scratch / "kwo").string());
    });
    // Both folders must exist before start_update(), which throws for a missing one.
    fs::create_directories(scratch / "zls");
    fs::create_directories(scratch / "kwo");
    auto zls = ov::update::component_factory_t::create_zls();
    auto antispam = ov::update::component_factory_t::create_antispam();
    zls->apply_configuration(*config);
    antispam->apply_configuration(*config);
    zls->start_update();
    antispam->start_update();
    const file_list_t offered = {record("a.kwo", "K"), record("b.zls", "Z")};
    needed_flags_t flags(2, '0');
    zl::InstallRequest request;
    zls->propose(offered, flags, request);
    EXPECT_EQ(std::string(flags.begin(), flags.end()), "01");
    // The flags and the request are shared by both calls. Each component raises the flags of its
    // own files and leaves the others as they are, so "01" becomes "11" and b.zls stays needed.
    antispam->propose(offered, flags, request);
    EXPECT_EQ(std::string(flags.begin(), flags.end()), "11");
    // Placements are appended in the order of the propose() calls, so b.zls comes first although
    // a.kwo is offered first.
    EXPECT_EQ(placements(request),
              (std::vector<std::pair<std::string, std::string>>{{"b.zls", (scratch / "zls" / "b.zls").string()},
                                                                {"a.kwo", (scratch / "kwo" / "a.kwo").string()}}));
}

} // namespace
