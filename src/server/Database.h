#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>

namespace quippet::server {

// Where the state lives: "sqlite:PATH" or "postgresql://USER[:PASSWORD]@HOST[:PORT]/DB[?host=SOCKETDIR]".
struct DatabaseUrl {
    enum class Kind { Sqlite, Postgres } kind = Kind::Sqlite;
    QString path; // SQLite file
    QString user, password, host, name;
    int port = 5432;

    static std::optional<DatabaseUrl> parse(const QString& text);
    static QString defaultUrl(); // an SQLite file under the XDG data home
};

// One connection, with the schema brought up to date by numbered migrations written for both engines. Every
// statement goes through exec() with bound values; nothing user-given is ever pasted into SQL text.
class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens and migrates; on failure answers a plain sentence (never the password).
    // upTo: the schema version to migrate to (an older one only to test upgrades).
    std::optional<QString> open(const DatabaseUrl& url, int upTo = latestVersion());
    bool isPostgres() const { return m_postgres; }
    int schemaVersion();
    static int latestVersion();

    // Runs one statement; ok tells whether it ran. The query is ready for next() when it selected rows.
    QSqlQuery exec(const QString& sql, const QVariantList& values = {}, bool* ok = nullptr);
    QString lastError() const { return m_lastError; }
    bool begin();
    bool commit();
    void rollback();

private:
    std::optional<QString> migrate(int upTo);

    QString m_name;
    QSqlDatabase m_db;
    bool m_postgres = false;
    QString m_lastError;
};

} // namespace quippet::server
