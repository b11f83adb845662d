// Settings, admission rules, connection rate limits and the registry.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/addr.h"
#include "core/config.h"
#include "gateways/mbroles.h"
#include "store/check.h"
#include "dbkit.h"
#include "hubkit.h"
#include "core/ratelimit.h"
#include "store/registry.h"

using namespace hubtest;

namespace {

TEST(Config, FileOverTheDefaultsAndErrorsThatNameTheKey) {
  hub::Config c;
  std::string err;
  ASSERT_TRUE(hub::config_parse(R"(
[hub]
id = "hub-b"
log_level = "warn"
[gateways]
listen = "0.0.0.0:12000"
gap_ms = 0
[security]
allow_ids = ["10.1.*", "10.2.0.9"]
allow_networks = ["10.0.0.0/8", "192.168.7.1"]
connect_rate = 2.5
[mqtt]
prefix = "site1/trm"
qos = 1
[[exposure]]
gateway = "10.1.0.5"
port = 2
kind = "raw"
listen = "127.0.0.1:5020"
[[exposure]]
gateway = "10.1.0.5"
kind = "modbus-tls"
[modbus.roles]
viewer = "read"
operator = "operate"
)", c, err)) << err;
  EXPECT_EQ(c.hub_id, "hub-b");
  EXPECT_EQ(c.log_level, hub::Level::kWarn);
  EXPECT_EQ(c.gw_listen.port, 12000);
  EXPECT_EQ(c.gap_ms, 0u);
  EXPECT_EQ(c.connect_rate, 2.5);
  EXPECT_EQ(c.mqtt.qos, 1);
  ASSERT_EQ(c.exposures.size(), 2u);
  EXPECT_EQ(c.exposures[0].kind, hub::ExpKind::kRaw);
  EXPECT_EQ((std::make_pair(c.exposures[1].kind, c.exposures[1].tls)), std::make_pair(hub::ExpKind::kModbus, true));
  ASSERT_EQ(c.exp_tls.roles.size(), 2u);
  EXPECT_EQ(hub::mb_find_role(c.exp_tls.roles, "operator")->perm, hub::MbPerm::kOperate);
  EXPECT_EQ(c.exposures[0].listen.port, 5020);
  EXPECT_TRUE(hub::id_allowed(c.allow, "10.1.77.3"));
  EXPECT_FALSE(hub::id_allowed(c.allow, "10.2.0.91"));
  EXPECT_TRUE(hub::net_allowed(c.allow, 0x0A636363));
  EXPECT_TRUE(hub::net_allowed(c.allow, 0xC0A80701));
  EXPECT_FALSE(hub::net_allowed(c.allow, 0xC0A80702));

  struct Bad {
    const char *text, *why;
  } bad[] = {
      {"[gateways]\ngap = 5\n", "[gateways] has no key \"gap\""},
      {"[gateways]\nlisten = \"example.com:1\"\n", "[gateways] listen: \"address:port\" with an IPv4 address is needed"},
      {"[security]\nallow_networks = [\"10.0.0.1/8\"]\n", "[security] allow_networks: \"10.0.0.1/8\" is not a network like 10.0.0.0/8"},
      {"[modbus]\ntimeout_ms = -1\n", "[modbus] timeout_ms: a whole number from 10 to 600000 is needed"},
      {"[[exposure]]\nport = 3\ngateway = \"a\"\n", "[[exposure]] port: a whole number from 1 to 2 is needed"},
      {"[[exposure]]\nkind = \"modbus-tcp\"\n", "[[exposure]] kind: \"modbus\", \"raw\", \"rfc2217\", \"modbus-tls\""},
      {"[modbus]\nroles = { viewer = \"write\" }\n", "[modbus] roles: viewer: \"read\" or \"operate\""},
      {"[nothing]\n", "unknown section \"nothing\""},
      {"[registry]\nurl = \"/var/lib/trm-hub/registry.db\"\n", "[registry] url: postgresql://user@host/database or"},
      {"[hub\n", "line 1: "},
      {"[gateways]\nlisten = 2\"1\xcb\xaa\"\n", "line 2: "},       // a bad value's token
      {"[gateways]\nlisten = \"\"\"a\\ \xcb\xaa\"\"\"\n", "line 2: "},  // after a line-ending backslash
  };
  for (const Bad &b : bad) {
    hub::Config d;
    EXPECT_FALSE(hub::config_parse(b.text, d, err));
    EXPECT_EQ(err.compare(0, strlen(b.why), b.why), 0) << err;
  }
  hub::Config open;
  open.http_listen.host = "0.0.0.0";
  EXPECT_FALSE(hub::config_check(open, err));  // an API off loopback needs a token
  open.http_token = "s3cret";
  EXPECT_FALSE(hub::config_check(open, err));  // ... and TLS, or the operator's word that plain HTTP will do
  EXPECT_NE(err.find("over plain HTTP"), std::string::npos) << err;
  open.http_plain_tokens = true;
  EXPECT_TRUE(hub::config_check(open, err));
  open.http_tls_cert = "hub.crt";
  EXPECT_FALSE(hub::config_check(open, err));
  EXPECT_EQ(err, "[http] tls_cert and tls_key: both or neither");
  open.http_tls_key = "hub.key";
  open.http_plain_tokens = false;
  EXPECT_TRUE(hub::config_check(open, err));
  const Bad refused[] = {
      {"[gateways]\nlisten = \"0.0.0.0:9000\"\n[http]\nlisten = \"127.0.0.1:9000\"\n",
       "[http] listen 127.0.0.1:9000: the address of [gateways] listen 0.0.0.0:9000"},
      {"[[exposure]]\ngateway = \"10.0.0.7\"\nlisten = \"127.0.0.1:8080\"\n",
       "[[exposure]] 10.0.0.7 port 1, listen 127.0.0.1:8080: the address of [http] listen 127.0.0.1:8080"},
      {"[[exposure]]\ngateway = \"10.0.0.7\"\n[[exposure]]\ngateway = \"10.0.0.7\"\n", "[[exposure]] 10.0.0.7 port 1 is exposed twice"},
      {"[[exposure]]\ngateway = \"a/b\"\n", "[[exposure]] gateway \"a/b\" is not a gateway ID"},
      {"[registry]\npath = \"r.db\"\nurl = \"postgresql://db1/trm\"\n",
       "[registry] path (SQLite) and url (PostgreSQL): one or the other"},
      {"[[exposure]]\ngateway = \"10.0.0.7\"\nkind = \"modbus-tls\"\n",
       "[[exposure]] 10.0.0.7 port 1: a TLS exposure needs [modbus] tls_ca (the clients' CA)"},
      {"[modbus]\ntls_ca = \"ca.crt\"\nroles = { viewer = \"read\" }\n[[exposure]]\ngateway = \"10.0.0.7\"\nkind = "
       "\"raw-tls\"\n",
       "[[exposure]] 10.0.0.7 port 1: a TLS exposure needs [modbus] tls_cert and tls_key (or [gateways] tls_cert and "
       "tls_key)"},
  };
  for (const Bad &b : refused) {
    hub::Config d;
    ASSERT_TRUE(hub::config_parse(b.text, d, err)) << err;
    EXPECT_FALSE(hub::config_check(d, err));
    EXPECT_EQ(err, b.why);
  }
  // A PostgreSQL registry that does not answer: named, its password hidden,
  // unless the hub is to wait for it.
  hub::Config pg;
  ASSERT_TRUE(hub::config_parse("[registry]\nurl = \"host=/nonexistent dbname=trm password=hunter2\"\n", pg, err));
  EXPECT_FALSE(hub::config_registry_reachable(pg, err));
  const std::string named = "registry host=/nonexistent dbname=trm password=***: connection to server";
  EXPECT_EQ(err.compare(0, named.size(), named), 0) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_EQ(hub::db_name({hub::DbKind::kPostgres, "postgresql://ops:hunter2@db1:5433/trm", 0}),
            "postgresql://ops:***@db1:5433/trm");
  pg.registry_wait_s = 30;
  EXPECT_TRUE(hub::config_registry_reachable(pg, err));
}

TEST(Log, StampedForAnOperatorOrPrefixedForTheJournal) {
  char buf[64];
  hub::log_prefix(buf, sizeof buf, hub::Level::kWarn, 1796762467123);
  EXPECT_STREQ(buf, "2026-12-08T20:41:07.123Z warn ");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fds[1], &st), 0);
  std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(hub::log_journal_stream(stream.c_str(), fds[1]));
  EXPECT_FALSE(hub::log_journal_stream("8:1234", fds[1]));  // inherited, but output goes elsewhere
  EXPECT_FALSE(hub::log_journal_stream(nullptr, fds[1]));
  close(fds[0]);
  close(fds[1]);
  hub::log_use_journal(true);
  hub::log_prefix(buf, sizeof buf, hub::Level::kError, 1796762467123);
  EXPECT_STREQ(buf, "<3>error ");
  hub::log_use_journal(false);
}

TEST(Admission, NetworksAndRates) {
  hub::Cidr c;
  EXPECT_TRUE(hub::parse_cidr("0.0.0.0/0", &c));
  EXPECT_TRUE(hub::cidr_contains(c, 0xFFFFFFFF));
  EXPECT_FALSE(hub::parse_cidr("10.0.0.0/33", &c));
  EXPECT_FALSE(hub::parse_cidr("10.0.0/8", &c));
  hub::AllowList none;
  EXPECT_FALSE(hub::id_allowed(none, "10.0.0.1"));  // nothing listed: only the API admits
  EXPECT_TRUE(hub::net_allowed(none, 1));

  hub::RateLimit rl(2.0, 3);  // 2 a second, 3 at once
  uint32_t t = 5000;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(rl.allow(1, t));
  EXPECT_FALSE(rl.allow(1, t));
  EXPECT_TRUE(rl.allow(2, t));  // another address has its own bucket
  EXPECT_TRUE(rl.allow(1, t + 500));
  EXPECT_FALSE(rl.allow(1, t + 500));
  rl.prune(t + 10000);
  EXPECT_EQ(rl.size(), 0u);
}

using Registry = Backend;

// The holder of a gateway's row is the hub of its latest session.
std::string holder(hub::Db &db) {
  std::vector<hub::DbRow> rows;
  EXPECT_TRUE(db.run("SELECT holder FROM gateways WHERE id = '10.0.0.7'", {}, &rows)) << db.error();
  return rows.empty() ? "" : rows[0][0].s;
}

TEST_P(Registry, SurvivesARestartWithCountersAdmissionAndExposures) {
  std::string why;
  {
    HubTest t;
    hub::Registry &reg = attach(t.h->reg);
    ASSERT_TRUE(reg.open(db.target, &why)) << why;
    reg.set_hub("hub-a");
    reg.start();
    Gw g = t.connect();
    t.online(g, "10.0.0.7");
    t.feed(g, heartbeat_burst("10.0.0.7"));
    t.rec("10.0.0.7").admission = hub::Admission::kHeld;
    hub::ExposureConf e;
    e.gateway = "10.0.0.7";
    e.listen.port = 5020;
    reg.put_exposure(e, true);
    reg.put(t.rec("10.0.0.7"));
    reg.stop();
    EXPECT_GE(reg.writes(), 2u);
  }
  HubTest t2;
  hub::Registry reg;
  std::vector<hub::ExposureConf> exposures;
  ASSERT_TRUE(reg.open(db.target, &why) && reg.load(*t2.h, &exposures, &why)) << why;
  const hub::GatewayRecord &r = t2.rec("10.0.0.7");
  EXPECT_EQ(r.alias, "KX-7700");
  EXPECT_GT(r.c.packets_in, 100u);
  EXPECT_EQ(r.admission, hub::Admission::kHeld);
  EXPECT_EQ(r.session, nullptr);
  ASSERT_EQ(exposures.size(), 1u);
  EXPECT_EQ(exposures[0].listen.port, 5020);
  hub::Config cfg;  // --check: exposures of gateways the registry does not know are named
  (GetParam() == hub::DbKind::kSqlite ? cfg.db_path : cfg.db_url) = db.target.where;
  cfg.exposures = {exposures[0], exposures[0]};
  cfg.exposures[1].gateway = "10.0.0.8";
  std::vector<std::string> warnings = hub::config_warnings(cfg);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[[exposure]] 10.0.0.8 port 1: gateway unknown: it is not in the registry " +
                             db.target.where + " (the exposure waits for it)");
  EXPECT_TRUE(hub::config_registry_reachable(cfg, why)) << why;

  // The gateway moves to hub-b, later; a late snapshot of hub-a's older
  // session, or of its leaving, does not take it back.
  std::unique_ptr<hub::Db> raw = hub::db_open(db.target, &why);
  EXPECT_EQ(holder(*raw), "hub-a");
  reg.set_hub("hub-b");
  t2.advance(1000);
  Gw g = t2.connect();
  t2.online(g, "10.0.0.7");
  reg.put(t2.rec("10.0.0.7"));
  reg.stop();
  EXPECT_EQ(holder(*raw), "hub-b");
  hub::Registry late;
  ASSERT_TRUE(late.open(db.target, &why)) << why;
  late.set_hub("hub-a");
  hub::GatewayRecord stale = t2.rec("10.0.0.7");
  stale.session_start -= 1000;
  late.put(stale);
  stale.session = nullptr;
  late.put(stale);
  late.stop();
  EXPECT_EQ(holder(*raw), "hub-b");
}

BACKENDS(Registry);

}  // namespace
