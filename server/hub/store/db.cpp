// What both kinds of database share: naming a target, telling the kinds
// apart, the one-value query, and making a lost connection again.
#include "store/db.h"

#include <string.h>

#include "core/log.h"

namespace hub {

std::unique_ptr<Db> db_open_sqlite(const DbTarget &t, std::string *why);
std::unique_ptr<Db> db_open_postgres(const DbTarget &t, std::string *why);

namespace {

// postgresql://user:secret@host/db -> postgresql://user:***@host/db
std::string hide_url_password(std::string s) {
  size_t scheme = s.find("://");
  size_t at = s.find('@', scheme);
  if (scheme == std::string::npos || at == std::string::npos) return s;
  size_t colon = s.find(':', scheme + 3);
  if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
  return s;
}

// host=h password=secret dbname=d -> host=h password=*** dbname=d
std::string hide_conninfo_password(std::string s) {
  for (size_t p = s.find("password"); p != std::string::npos; p = s.find("password", p + 1)) {
    size_t eq = s.find_first_not_of(' ', p + 8);
    if (eq == std::string::npos || s[eq] != '=' || (p > 0 && s[p - 1] != ' ')) continue;
    size_t v = s.find_first_not_of(' ', eq + 1);
    if (v == std::string::npos) break;
    size_t end = s[v] == '\'' ? s.find('\'', v + 1) + 1 : s.find(' ', v);
    s.replace(v, (end == 0 || end == std::string::npos ? s.size() : end) - v, "***");
  }
  return s;
}

}  // namespace

void Db::rollback() { exec("ROLLBACK"); }

std::string db_name(const DbTarget &t) {
  if (t.kind == DbKind::kSqlite) return t.where;
  return t.where.find("://") != std::string::npos ? hide_url_password(t.where) : hide_conninfo_password(t.where);
}

bool db_recover(Db &db, const char *who) {
  if (db.connected()) return false;
  if (db.reconnect()) {
    LOG_INFO("%s: connected again", who);
  } else {
    LOG_WARN("%s: still away: %s", who, db.error().c_str());
  }
  return true;
}

std::unique_ptr<Db> db_open(const DbTarget &t, std::string *why) {
  return t.kind == DbKind::kPostgres ? db_open_postgres(t, why) : db_open_sqlite(t, why);
}

int64_t db_single(Db &db, const char *sql, const DbParams &params, int64_t none) {
  std::vector<DbRow> rows;
  if (!db.run(sql, params, &rows) || rows.empty() || rows[0].empty()) return none;
  const DbValue &v = rows[0][0];
  return v.type == DbValue::kInt ? v.i : v.type == DbValue::kReal ? static_cast<int64_t>(v.d) : none;
}

}  // namespace hub
