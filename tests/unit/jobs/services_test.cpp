#include "jobs/services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "jobs/host.hpp"
#include "jobs/idle_reaper.hpp"
#include "jobs/service_methods.hpp"
#include "link/credentials.hpp"
#include "link/rpc.hpp"
#include "peers/memory_credential_store.hpp"
#include "peers/support.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jobs::Callback;
using jobs::Service;
using testing_support::eventually;
using testing_support::TempDir;

std::string slurp(const fs::path& p) {
  auto bytes = common::read_file(p);
  return bytes ? *bytes : std::string("<missing>");
}

class ServicesTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path base = tmp / "proj";
  fs::path workspace = base / "main";
  fs::path file = base / ".zorbu" / "services.json";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");
  std::vector<std::string> warnings;
  std::mutex warnings_mu;

  void SetUp() override {
    fs::create_directories(workspace);
    // A keyring of this test's own, so the test reads no other key.
    data_protection::set_default_protector(std::make_shared<data_protection::Protector>(
        std::make_shared<peers::MemoryCredentialStore>(), tmp / "key"));
    jobs::set_services_warning([this](const std::string& d) {
      std::lock_guard lock(warnings_mu);
      warnings.push_back(d);
    });
  }
  void TearDown() override {
    jobs::stop_all_jobs(*table);
    EXPECT_TRUE(eventually([&] { return table->empty(); }));
    jobs::set_services_warning({});
    data_protection::set_default_protector(nullptr);
  }

  void put(std::string_view text) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(common::write_file_replacing(file, text));
  }
  void store(const std::vector<Service>& list) { ASSERT_TRUE(jobs::save_services(base, list)); }
  std::vector<Service> load() { return jobs::load_services(base); }
  json call_params(json extra = json::object()) {
    json p{{"workspace", workspace.string()}};
    p.update(extra);
    return p;
  }
};

Service svc(std::string name, std::optional<std::uint16_t> port = {}, std::optional<std::uint16_t> host_port = {},
            std::optional<std::string> current = {}) {
  return Service{.name = std::move(name), .command = "run", .cwd = ".", .current = std::move(current),
                 .port = port, .host_port = host_port};
}

// ---- the file ---------------------------------------------------------------------

TEST_F(ServicesTest, FileIsWrittenByteForByteAndReadsBack) {
  Service web{.name = "web", .command = "npm run dev", .cwd = "app", .env = json{{"Z", "1"}, {"A", 2}},
              .callback = Callback{"http://127.0.0.1:9/cb", "tok"}, .current = "a1", .port = 3000,
              .host_port = 3001};
  Service db{.name = "db", .command = "pg", .cwd = "."};
  EXPECT_EQ(jobs::services_text({web, db}), R"([
  {
    "name": "web",
    "command": "npm run dev",
    "cwd": "app",
    "env": {
      "A": 2,
      "Z": "1"
    },
    "callback": {
      "base_url": "http://127.0.0.1:9/cb",
      "token": "tok"
    },
    "current": "a1",
    "port": 3000,
    "host_port": 3001
  },
  {
    "name": "db",
    "command": "pg",
    "cwd": ".",
    "env": {}
  }
])");
  EXPECT_EQ(jobs::services_text({}), "[]");

  // No ".zorbu" yet: nothing to read, and the save makes the folder.
  EXPECT_TRUE(load().empty());
  store({web, db});
  EXPECT_EQ(load(), (std::vector<Service>{web, db}));
  EXPECT_FALSE(fs::exists(base / ".zorbu" / "services.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "environments and tokens are for this user only";
  store({});
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_TRUE(load().empty());
}

TEST_F(ServicesTest, AFileThatDoesNotReadIsTheEmptyList) {
  const std::string ok = R"({"name": "w", "command": "c", "cwd": "."})";
  struct Case {
    std::string text;
    std::size_t records;
  } cases[] = {
      {"{}", 0},
      {"[1]", 0},
      {"[" + ok, 0},
      {R"([{"name": "w", "command": "c"}])", 0},
      {R"([{"name": "w", "command": "c", "cwd": ".", "port": 70000}])", 0},
      {R"([{"name": "w", "command": "c", "cwd": ".", "port": -1}])", 0},
      {R"([{"name": "w", "command": "c", "cwd": ".", "port": 80.5}])", 0},
      {"[" + ok + "] x", 0},
      {"\xef\xbb\xbf[" + ok + "]", 0},
      {"[\"\xff\", \"c\", \".\"]", 0},
      {"", 0},
      {"[" + ok + "]\n  \r\n\t", 1},
      {R"([["w", "c", "."], ["v", "c", ".", null, null, null, 80]])", 2},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(load().size(), c.records) << c.text;
  }
}

TEST_F(ServicesTest, NullsDefaultsAndUnknownKeys) {
  put(R"([{"note": {"x": [1]}, "cwd": "app", "env": null, "command": "c", "name": "w", "callback": null,
           "current": null, "port": null, "host_port": null}])");
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Service{.name = "w", .command = "c", .cwd = "app"}));
  store(list);
  EXPECT_EQ(slurp(file), "[\n  {\n    \"name\": \"w\",\n    \"command\": \"c\",\n    \"cwd\": \"app\",\n    \"env\": {}\n  }\n]");
}

TEST_F(ServicesTest, ReaderMessages) {
  struct Case {
    json value;
    std::string error;
  } cases[] = {
      {nullptr, "invalid type: null, expected a sequence"},
      {json::object(), "invalid type: map, expected a sequence"},
      {json::array({5}), "invalid type: integer `5`, expected struct Service"},
      {json::parse(R"([{"command": "c"}])"), "missing field `name`"},
      {json::parse(R"([{"name": "w"}])"), "missing field `command`"},
      {json::parse(R"([{"name": "w", "command": "c", "cwd": ".", "port": 70000}])"),
       "invalid value: integer `70000`, expected u16"},
      {json::parse(R"([{"name": "w", "command": "c", "cwd": ".", "env": "x"}])"),
       "invalid type: string \"x\", expected a map"},
      {json::parse(R"([{"name": "w", "command": "c", "cwd": ".", "callback": "x"}])"),
       "invalid type: string \"x\", expected struct Callback"},
      {json::parse(R"([{"name": "w", "command": "c", "cwd": ".", "callback": {"base_url": "u"}}])"),
       "missing field `token`"},
      {json::parse(R"([["w"]])"), "invalid length 1, expected struct Service with 8 elements"},
  };
  for (const auto& c : cases) {
    auto r = jobs::services_from_json(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.error) << c.value;
  }
  auto dup = jobs::parse_services(R"([{"name": "a", "command": "c", "name": "b"}])");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `name`")) << dup.error();
}

// ---- the callback token ---------------------------------------------------------

TEST_F(ServicesTest, TokensAreProtectedOnDiskAndPlainOnceLoaded) {
  Service web{.name = "web", .command = "c", .cwd = ".", .callback = Callback{"http://h/cb", "s3cret"}};
  store({web});
  const json on_disk = json::parse(slurp(file));
  const std::string token = on_disk[0]["callback"]["token"];
  ASSERT_TRUE(token.starts_with("protected:")) << token;
  EXPECT_EQ(slurp(file).find("s3cret"), std::string::npos);
  EXPECT_TRUE(common::base64_decode(token.substr(10)));
  EXPECT_EQ(load(), (std::vector<Service>{web}));

  // Tokens that are not protected, or that no key of ours opens, load as they stand.
  auto stranger = data_protection::Protector(std::make_shared<peers::MemoryCredentialStore>(), "").protect("x");
  ASSERT_TRUE(stranger);
  for (std::string stored : {std::string("plain-token"), std::string("protected:!!"), std::string("protected:"),
                             "protected:" + common::base64_encode(*stranger)}) {
    put(R"([{"name": "w", "command": "c", "cwd": ".", "callback": {"base_url": "u", "token": )" + json(stored).dump() +
        "}}]");
    auto list = load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].callback->token, stored);
  }
}

// ---- a file kept aside --------------------------------------------------------------

TEST_F(ServicesTest, AnUnreadableFileIsKeptAsBadBeforeTheNextSave) {
  const std::string broken = R"([{"name": "web", "command": "npm start", "cwd": "."},])";
  put(broken);
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(jobs::services_ports(call_params()).value(), (json{{"services", json::array()}}));
  jobs::drop_finished_service(base, "web", "a1");  // nothing went: nothing is saved
  EXPECT_FALSE(fs::exists(base / ".zorbu" / "services.json.bad"));
  EXPECT_TRUE(warnings.empty());

  ASSERT_TRUE(jobs::services_sync(call_params({{"services", json::parse(R"([{"name": "db", "command": "pg", "cwd": "."}])")}}),
                                  *table));
  EXPECT_EQ(slurp(base / ".zorbu" / "services.json.bad"), broken);
  ASSERT_EQ(load().size(), 1u);
  EXPECT_EQ(load()[0].name, "db");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("services.json.bad"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("trailing comma"), std::string::npos) << warnings[0];

  // A readable file is simply replaced.
  store({svc("x")});
  EXPECT_EQ(slurp(base / ".zorbu" / "services.json.bad"), broken);
  EXPECT_EQ(warnings.size(), 1u);
}

// ---- dropping a finished service ----------------------------------------------------

TEST_F(ServicesTest, DropFinishedServiceRemovesOnlyItsCurrentJob) {
  store({svc("web", {}, {}, "a1"), svc("web", {}, {}, "b2"), svc("web"), svc("api", {}, {}, "a1"), svc("web", {}, {}, "a1")});
  jobs::drop_finished_service(base, "web", "a1");
  std::vector<std::string> left;
  for (const auto& s : load()) left.push_back(s.name + ":" + s.current.value_or("-"));
  EXPECT_EQ(left, (std::vector<std::string>{"web:b2", "web:-", "api:a1"}));

  // Nothing to remove: the file is not written. Its time is set back to
  // one no write can give it.
  const timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  jobs::drop_finished_service(base, "web", "a1");
  jobs::drop_finished_service(base, "nope", "b2");
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(StoredCwd, RelativeUnderTheBaseElseWhole) {
  struct Case {
    std::string dir, base, stored;
  } cases[] = {
      {"/w/app", "/w", "app"},       {"/w/app/src/", "/w", "app/src"}, {"/w", "/w", "."},
      {"/w/", "/w", "."},            {"/w/./app", "/w", "app"},        {"/other", "/w", "/other"},
      {"/wx/y", "/w", "/wx/y"},      {"w/app", "/w", "w/app"},         {"/w/app", "/w/", "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::stored_cwd(c.dir, c.base), c.stored) << c.dir << " in " << c.base;
}

// ---- services.sync -------------------------------------------------------------------

TEST_F(ServicesTest, SyncCarriesCurrentAndHostPortOverByName) {
  struct Case {
    const char* what;
    Service stored, given, want;
  } cases[] = {
      {"same declared port", svc("web", 3000, 3001, "a1"), svc("web", 3000), svc("web", 3000, 3001, "a1")},
      {"declared port changed", svc("web", 8080, 3001, "a1"), svc("web", 3000), svc("web", 3000, {}, "a1")},
      {"platform's host port loses", svc("web", 3000, 3001), svc("web", 3000, 5000), svc("web", 3000, 3001)},
      {"namesake without host port", svc("web", 3000), svc("web", 3000, 5000), svc("web", 3000)},
      {"platform's current wins", svc("web", {}, {}, "a1"), svc("web", {}, {}, "b2"), svc("web", {}, {}, "b2")},
      {"other port kept as sent", svc("web", 8080, 3001), svc("web", 3000, 5000), svc("web", 3000, 5000)},
      {"no namesake", svc("api", 3000, 3001, "a1"), svc("web", 3000, 5000), svc("web", 3000, 5000)},
  };
  for (const auto& c : cases) {
    store({c.stored});
    json given = json::parse(jobs::services_text({c.given}));
    EXPECT_EQ(jobs::services_sync(call_params({{"services", given}}), *table), json::object()) << c.what;
    EXPECT_EQ(load(), (std::vector<Service>{c.want})) << c.what;
  }

  // The whole list is replaced; cwd is stored relative to the base directory.
  store({svc("web"), svc("old")});
  json given = json::array({{{"name", "web"}, {"command", "c"}, {"cwd", (base / "app").string()}},
                            {{"name", "new"}, {"command", "c"}, {"cwd", "/elsewhere/x"}},
                            {{"name", "new"}, {"command", "d"}, {"cwd", base.string()}}});
  ASSERT_TRUE(jobs::services_sync(call_params({{"services", given}}), *table));
  std::vector<std::string> rows;
  for (const auto& s : load()) rows.push_back(s.name + " " + s.command + " " + s.cwd);
  EXPECT_EQ(rows, (std::vector<std::string>{"web c app", "new c /elsewhere/x", "new d ."}));

  EXPECT_EQ(jobs::services_sync(call_params({{"services", json::array()}}), *table), json::object());
  EXPECT_EQ(slurp(file), "[]");
}

TEST_F(ServicesTest, SyncRefusesABadListAndKeepsTheFile) {
  store({svc("web", 3000, 3001, "a1")});
  const std::string before = slurp(file);
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {call_params(), "invalid type: null, expected a sequence"},
      {call_params({{"services", nullptr}}), "invalid type: null, expected a sequence"},
      {call_params({{"services", json::parse(R"([{"name": "a", "command": "c", "cwd": "."}, {"name": "b", "cwd": "."}])")}}),
       "missing field `command`"},
      {json{{"services", json::array()}}, "missing workspace"},
      {json{{"workspace", "/"}, {"services", json::array()}}, "workspace / has no parent"},
  };
  for (const auto& c : cases) {
    auto r = jobs::services_sync(c.params, *table);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(slurp(file), before);
}

TEST_F(ServicesTest, AFailedSaveIsTheCallsError) {
  store({svc("web")});
  fs::create_directories(base / ".zorbu" / "services.json.tmp" / "x");  // the temporary cannot be made
  const std::string error = "Is a directory (os error 21)";
  auto synced = jobs::services_sync(call_params({{"services", json::array()}}), *table);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), error);
  // A service's job does not start without its record.
  auto booted = jobs::services_boot(call_params(), table);
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), error);
  auto started = jobs::job_start(call_params({{"job_id", "s1"}, {"command", "true"}, {"service", "api"}}), table);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), error);
  EXPECT_TRUE(table->empty());
  EXPECT_EQ(load(), (std::vector<Service>{svc("web")}));
}

// ---- services.boot and services.ports ---------------------------------------------

TEST_F(ServicesTest, BootStartsWhatIsNotRunningOnce) {
  fs::create_directories(base / "app");
  Service web{.name = "web", .command = "printf %s \"$PWD $PORT\" > where; exec sleep 30", .cwd = "app",
              .env = json{{"GREETING", "hi"}}, .current = "gone1", .port = 1};
  Service worker{.name = "worker", .command = "printf %s \"$GREETING\" > greeting; exec sleep 30", .cwd = "."};
  store({web, worker});

  auto first = jobs::services_boot(call_params(), table);
  ASSERT_TRUE(first) << first.error();
  const json& rows = first->at("started");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["service"], "web");
  EXPECT_EQ(rows[1]["service"], "worker");
  const std::regex hex16("[0-9a-f]{16}");
  for (const auto& row : rows) EXPECT_TRUE(std::regex_match(row["job_id"].get<std::string>(), hex16)) << row;
  EXPECT_NE(rows[0]["job_id"], rows[1]["job_id"]);

  // Each service now names its new job and the web service has a host port.
  auto list = load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].current, rows[0]["job_id"]);
  EXPECT_EQ(list[1].current, rows[1]["job_id"]);
  ASSERT_TRUE(list[0].host_port);
  EXPECT_FALSE(list[1].host_port);
  ASSERT_TRUE(eventually([&] { return fs::exists(base / "app" / "where") && fs::exists(base / "greeting"); }));
  EXPECT_EQ(slurp(base / "app" / "where"), (base / "app").string() + " " + std::to_string(*list[0].host_port));
  EXPECT_EQ(slurp(base / "greeting"), "");  // the env of web is web's own

  EXPECT_EQ(jobs::services_boot(call_params(), table), (json{{"started", json::array()}}));
  EXPECT_EQ(jobs::services_ports(call_params()),
            (json{{"services", json::array({{{"host_port", *list[0].host_port}, {"name", "web"}, {"port", 1}}})}}));

  // After a restart (an empty table) every service starts again.
  jobs::stop_all_jobs(*table);
  ASSERT_TRUE(eventually([&] { return table->empty(); }));
  auto again = jobs::services_boot(call_params(), table);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("started").size(), 2u);
}

TEST_F(ServicesTest, EmptyWorkspacesAndPortsLeftOut) {
  EXPECT_EQ(jobs::services_boot(call_params(), table), (json{{"started", json::array()}}));
  EXPECT_EQ(jobs::services_ports(call_params()), (json{{"services", json::array()}}));
  store({svc("a", {}, 4000), svc("b", 3000), svc("c", 3000, 3001), svc("d", 0, 0)});
  EXPECT_EQ(jobs::services_ports(call_params()),
            (json{{"services", json::array({{{"host_port", 3001}, {"name", "c"}, {"port", 3000}},
                                            {{"host_port", 0}, {"name", "d"}, {"port", 0}}})}}));
  for (auto r : {jobs::services_boot(json::object(), table), jobs::services_ports(json::object())})
    EXPECT_EQ(r.error(), "missing workspace");
}

// ---- the services' jobs ----------------------------------------------------------------

TEST_F(ServicesTest, AServiceRecordEndsWithItsJobOnlyOnSuccessOrKill) {
  auto start = [&](const std::string& id, const std::string& name, const std::string& command) {
    json p{{"workspace", workspace.string()}, {"job_id", id}, {"command", command}, {"service", name}};
    ASSERT_TRUE(jobs::job_start(p, table));
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : load()) out.push_back(s.name);
    return out;
  };
  start("ok1", "ok", "exit 0");
  start("bad1", "bad", "exit 3");
  start("long1", "long", "exec sleep 30");
  ASSERT_TRUE(eventually([&] { return table->count_running() == 1; }));
  ASSERT_TRUE(eventually([&] { return names() == std::vector<std::string>{"bad", "long"}; })) << slurp(file);

  ASSERT_TRUE(jobs::job_kill(json{{"workspace", workspace.string()}, {"job_id", "long1"}}, *table));
  EXPECT_EQ(names(), std::vector<std::string>{"bad"});

  // A service whose record names a newer job keeps it when the older job ends.
  start("bad2", "bad", "exec sleep 30");
  ASSERT_TRUE(jobs::job_kill(json{{"workspace", workspace.string()}, {"job_id", "bad1"}}, *table));
  ASSERT_EQ(load().size(), 1u);
  EXPECT_EQ(load()[0].current, "bad2");
}

TEST_F(ServicesTest, EveryJobGetsThePortVariablesOfTheStoredServices) {
  // Host ports below the range the system hands out, so they stay free.
  store({svc("web", 3000, 20001), svc("db-main", 5432, 20002), svc("2fa", 1, 20003), svc("idle", 9)});
  auto run = [&](const std::string& id, json extra) {
    json p{{"workspace", workspace.string()}, {"job_id", id},
           {"command", "printf '%s|%s|%s|%s' \"${PORT-none}\" \"$WEB_PORT\" \"$DB_MAIN_PORT\" \"${IDLE_PORT-none}\""}};
    p.update(extra);
    EXPECT_TRUE(jobs::job_start(p, table));
    EXPECT_TRUE(eventually([&] { return fs::exists(jobs::job_dir(base, id) / "exit"); }));
    return slurp(jobs::job_dir(base, id) / "log");
  };
  EXPECT_EQ(run("plain", json::object()), "none|20001|20002|none");
  // A service's own job gets PORT, its host port, over the call's env.
  EXPECT_EQ(run("svc", {{"service", "web"}, {"port", 3000}, {"env", {{"PORT", "1"}}}}), "20001|20001|20002|none");
}

// ---- the dispatcher --------------------------------------------------------------------

TEST_F(ServicesTest, MethodsAreServedByTheDispatcher) {
  auto h = std::make_shared<host::Host>(tmp / "runtime", tmp / "bin");
  store({svc("web", 3000, 3001)});
  const json params = call_params();
  EXPECT_EQ(rpc::dispatch_rpc("services.ports", params, tmp.path(), h),
            (json{{"services", json::array({{{"host_port", 3001}, {"name", "web"}, {"port", 3000}}})}}));
  EXPECT_EQ(rpc::dispatch_rpc("services.sync", call_params({{"services", json::array()}}), tmp.path(), h), json::object());
  EXPECT_EQ(rpc::dispatch_rpc("services.boot", params, tmp.path(), h), (json{{"started", json::array()}}));
}

}  // namespace
