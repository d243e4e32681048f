// The SQL of the server messages database: the statement set, the filtered query builder with
// keyset paging, and the cache of built queries. Worker thread only.
#include "ov/messages/server_messages_db.hpp"

#include "server_messages_statements.hpp"

#include <framework/error.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

using ov::sqlite::statement_t;

namespace {

// Sort fields 1 to 9, each with its trailing blank.
const char* sort_column(int field)
{
    static const char* const columns[] = {"server ",     "subject ",      "body ",       "type ",   "timestamp ",
                                          "station_id ", "station_name ", "station_ip ", "is_read "};
    // The field number can come from a client's sort list, so the range is checked before it is
    // used as an index. Field 5 reads columns[4], "timestamp "; 0 or 10 throws. The name goes
    // straight into the query text, as SQL cannot bind a column name.
    if (field < ov::NotificationSorting::SORT_SERVER || field > ov::NotificationSorting::SORT_IS_READ)
        throw std::invalid_argument("Unknown sort field " + std::to_string(field));
    return columns[field - 1];
}

// SQLite integers are signed, so a stamp keeps its bits rather than its value: 2^64 - 1 is stored
// as -1, and select_notifications casts it back on reading.
std::int64_t as_int64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

} // namespace

// Runs on the constructing thread, before the worker starts. A throw from here leaves the
// constructor, so the destructor does not run; that is why the catch block closes everything
// itself.
void ov_server_messages_db_t::open(const std::string& path)
{
    connection_.open(path);
    try {
        statements_ = std::make_unique<statements_t>(connection_);
        statements_t& s = *statements_;
        s.begin.prepare("BEGIN TRANSACTION;");
        s.commit.prepare("COMMIT TRANSACTION;");
        s.rollback.prepare("ROLLBACK TRANSACTION;");
        s.foreign_keys.prepare("PRAGMA foreign_keys = ON;");
        s.create_table.prepare(create_table_sql);
        // A commit is durable once it returns: SQLite syncs the directory after it unlinks the
        // journal, so a power cut cannot bring the journal back and roll the commit back. The
        // file keeps the rollback-journal format (no write-ahead files beside it).
        s.synchronous.prepare("PRAGMA synchronous = EXTRA;");
        // The table has to exist before the statements below are prepared, because SQLite looks up
        // table and column names while it compiles a statement.
        run_update(s.create_table);
        run_update(s.foreign_keys);
        run_update(s.synchronous);
        s.select_servers.prepare("SELECT DISTINCT server FROM messages;");
        s.select_stations.prepare("SELECT DISTINCT station_name FROM messages;");
        s.select_unread_uuids.prepare("SELECT uuid FROM messages WHERE is_read = 0;");
        // A stamp from the future counts from the arrival: rows up to ?3 arrived before the cut-off.
        s.select_uuids_before.prepare(
            "SELECT uuid FROM messages WHERE timestamp < ?1 OR (timestamp > ?2 AND rowid <= ?3);");
        // OR IGNORE: a message the server sends again keeps its first row (and its read mark)
        // instead of failing the whole batch it arrived with.
        s.insert.prepare("INSERT OR IGNORE INTO messages (uuid, server, subject, body, type, timestamp, station_id, "
                         "station_name, station_ip, is_read) VALUES   (   ?,      ?,       ?,    ?,    ?,         "
                         "?,          ?,            ?,          ?,       ?);");
        s.delete_by_uuid.prepare("DELETE FROM messages WHERE uuid = ?;");
        s.update_is_read.prepare("UPDATE messages SET is_read = 1 WHERE uuid = ?;");
        s.delete_all.prepare("DELETE FROM messages;");
        // Rows already read are not written again.
        s.update_is_read_all.prepare("UPDATE messages SET is_read = 1 WHERE is_read IS NOT 1;");
        s.delete_before.prepare("DELETE FROM messages WHERE timestamp < ?1 OR (timestamp > ?2 AND rowid <= ?3);");
        s.vacuum.prepare("VACUUM;");
        s.any_row.prepare("SELECT 1 FROM messages LIMIT 1;");
        s.count_rows.prepare("SELECT count(*) FROM messages;");
        // The rowid grows with every insert: the smallest are the earliest arrived.
        s.earliest_uuids.prepare("SELECT uuid FROM messages ORDER BY rowid LIMIT ?;");
        s.delete_earliest.prepare(
            "DELETE FROM messages WHERE rowid IN (SELECT rowid FROM messages ORDER BY rowid LIMIT ?);");
        s.page_count.prepare("PRAGMA page_count;");
        s.freelist_count.prepare("PRAGMA freelist_count;");
        s.page_size.prepare("PRAGMA page_size;");
        s.max_rowid.prepare("SELECT max(rowid) FROM messages;");
        // Read once and kept: trim multiplies page counts by it to get bytes.
        page_size_ = pragma_value(s.page_size);
    } catch (...) {
        close();
        throw;
    }
}

void ov_server_messages_db_t::close() noexcept
{
    // Both sets of statements belong to the connection, so they go before it: SQLite does not
    // fully close a connection that still has unfinalized statements.
    filter_cache_.clear();
    statements_.reset();
    connection_.close();
}

// For statements that return no rows: a single step carries them through to the end.
void ov_server_messages_db_t::run_update(statement_t& statement)
{
    auto use = statement.acquire();
    use->step();
}

void ov_server_messages_db_t::begin_transaction() { run_update(statements_->begin); }
void ov_server_messages_db_t::commit_transaction() { run_update(statements_->commit); }
void ov_server_messages_db_t::rollback_transaction() { run_update(statements_->rollback); }

// Gives back whether the row is new. write_batch collects the rows that gave true, so a message
// sent again is not reported to the owner a second time. The parameter numbers follow the column
// list of the prepared INSERT.
bool ov_server_messages_db_t::insert_notification(const ov::Notification& n)
{
    auto use = statements_->insert.acquire();
    use->bind(1, n.uuid());
    use->bind(2, n.server());
    use->bind(3, n.subject());
    use->bind(4, n.body());
    use->bind(5, static_cast<std::int64_t>(n.type()));
    use->bind(6, as_int64(n.timestamp()));
    use->bind(7, n.station_id());
    use->bind(8, n.station_name());
    use->bind(9, n.station_ip());
    use->bind(10, static_cast<std::int64_t>(n.is_read() ? 1 : 0));
    use->step();
    // An ignored duplicate changes 0 rows, a new message 1. The count belongs to the latest change
    // on the connection, so it is read before another statement runs.
    return connection_.changes() == 1;
}

// A uuid that is not in the table matches no row and is no error. remove() calls this once per
// uuid within one transaction, then note_removals once for them all.
void ov_server_messages_db_t::delete_notification(const std::string& uuid)
{
    auto use = statements_->delete_by_uuid.acquire();
    use->bind(1, uuid);
    use->step();
}

// As with deletion, an unknown uuid changes nothing and does not fail the transaction that
// mark_as_read runs around the whole list.
void ov_server_messages_db_t::update_is_read(const std::string& uuid)
{
    auto use = statements_->update_is_read.acquire();
    use->bind(1, uuid);
    use->step();
}

// Must be called outside in_transaction: SQLite refuses VACUUM inside a transaction. The DELETE
// therefore commits on its own before the file is compacted.
void ov_server_messages_db_t::delete_all()
{
    // An empty table is neither written nor compacted again: a burst of these costs one pass.
    {
        // The block confines this read, since VACUUM also fails while another statement is still
        // running on the connection.
        auto use = statements_->any_row.acquire();
        // step() gives true once there are no more rows, so true on the first call means the table
        // is empty.
        if (use->step())
            return;
    }
    run_update(statements_->delete_all);
    run_update(statements_->vacuum);
    // Rows numbered from 1 again are new arrivals.
    arrival_marks_.clear();
}

// A single statement is a transaction of its own, so the caller opens none. The IS NOT in its
// condition also catches a null mark, which a plain <> would pass over.
void ov_server_messages_db_t::update_is_read_all() { run_update(statements_->update_is_read_all); }

std::int64_t ov_server_messages_db_t::pragma_value(statement_t& statement)
{
    auto use = statement.acquire();
    return use->step() ? 0 : use->column_int64(0);
}

// Called by write_batch after its inserts and in the same transaction, so the new rows and the
// removals commit or roll back together. The uuids returned may include messages of that very
// batch, which flush_inserts then reports as inserted first and as trimmed after.
ov_server_messages_db_t::strings_t ov_server_messages_db_t::trim()
{
    strings_t removed;
    // Each pass removes about as many of the earliest rows as the excess is worth; a few passes
    // reach the bounds even when the rows differ much in size.
    for (int pass = 0; pass < 64; ++pass) {
        // Counted afresh on each pass, because the deletion of the pass before changed both the
        // rows and the free pages.
        const std::int64_t rows = pragma_value(statements_->count_rows);
        // Deleted rows leave their pages on the free list while the file keeps its length, so free
        // pages are taken off. With 1000 pages, 100 of them free, and 4096 bytes a page, 3686400
        // bytes are in use.
        const std::int64_t used =
            (pragma_value(statements_->page_count) - pragma_value(statements_->freelist_count)) * page_size_;
        std::int64_t excess = 0;
        if (rows > static_cast<std::int64_t>(limits_.messages))
            excess = rows - static_cast<std::int64_t>(limits_.messages);
        const auto most_bytes = static_cast<std::int64_t>(limits_.store_bytes);
        // The bytes over the bound are turned into rows by the average row size. With 1200000
        // bytes used, a bound of 1000000 and 300 rows, the average is 4000 and 200000 / 4000 gives
        // 50 rows. The inner max keeps the divisor above zero; the outer one takes at least one
        // row, so a small excess still makes progress.
        if (used > most_bytes && rows > 1)
            excess = std::max(excess,
                              std::max<std::int64_t>(1, (used - most_bytes) / std::max<std::int64_t>(1, used / rows)));
        // With one row this gives 0 and with none -1; both end the loop below.
        excess = std::min(excess, rows - 1); // the latest message stays
        if (excess <= 0)
            break;
        {
            // The uuids are read before the rows go. Both statements take the same number of rows
            // in rowid order, so the list names exactly the rows deleted next.
            auto use = statements_->earliest_uuids.acquire();
            use->bind(1, excess);
            while (!use->step())
                removed.Add(use->column_text(0));
        }
        auto use = statements_->delete_earliest.acquire();
        use->bind(1, excess);
        use->step();
    }
    if (!removed.empty())
        note_removals();
    return removed;
}

// With a cut-off of 1000, now 5000 and arrived 40, a row stamped 900 goes and one stamped 3000
// stays; one stamped 9000 goes if its rowid is 40 but stays if it is 41. The condition must remain
// the same as in select_uuids_before, whose list is what remove_before reports to the owner.
void ov_server_messages_db_t::delete_before(std::uint64_t timestamp, std::uint64_t now, std::int64_t arrived)
{
    auto use = statements_->delete_before.acquire();
    use->bind(1, as_int64(timestamp));
    // Without the bound a huge now would turn negative in the cast, and ordinary stamps would then
    // count as lying in the future.
    use->bind(2, as_int64(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max())));
    use->bind(3, arrived);
    use->step();
}

// Call it after the rows are deleted. If a mark says 50 and the greatest rowid left is 30, the
// mark drops to 30; the next insert takes 31 and is not mistaken for a row that had arrived by the
// time of that mark.
void ov_server_messages_db_t::note_removals()
{
    // A new row takes the greatest rowid left plus one: no mark may reach beyond that.
    if (arrival_marks_.empty())
        return;
    const std::int64_t greatest = pragma_value(statements_->max_rowid);
    for (auto& mark : arrival_marks_)
        mark.second = std::min(mark.second, greatest);
}

// Gives the greatest rowid known to have arrived before the cut-off, or 0 if no mark is that old;
// SQLite numbers rows from 1 here, so 0 matches none. With marks (100, 10), (200, 20), (300, 30)
// and a cut-off of 250 the result is 20.
std::int64_t ov_server_messages_db_t::arrived_by(std::uint64_t cutoff, std::uint64_t now)
{
    std::int64_t arrived = 0;
    // Rows seen by a pass before the cut-off arrived before it, as a stamp counts when it is older.
    while (!arrival_marks_.empty() && arrival_marks_.front().first < cutoff) {
        arrived = arrival_marks_.front().second;
        // A mark is dropped only when the next one is older than the cut-off too. In the example
        // (100, 10) goes and (200, 20) stays at the front, ready for a later pass.
        if (arrival_marks_.size() > 1 && arrival_marks_[1].first < cutoff)
            arrival_marks_.pop_front();
        else
            break;
    }
    // Noted after the search, so the mark of this pass serves later passes and not this one.
    note_arrivals(now);
    return arrived;
}

// Adds a pair of the time and the greatest rowid at that time. The times stay strictly ascending,
// which the front-to-back search in arrived_by relies on.
void ov_server_messages_db_t::note_arrivals(std::uint64_t now)
{
    const std::int64_t greatest = pragma_value(statements_->max_rowid);
    // Within the second of the last mark the rows since then had arrived by it as well.
    if (!arrival_marks_.empty() && arrival_marks_.back().first >= now) {
        // A clock set back ends up here too: with a last mark of (500, 70), now 480 and a greatest
        // rowid of 75, the mark becomes (500, 75) and the order of times holds.
        arrival_marks_.back().second = std::max(arrival_marks_.back().second, greatest);
        return;
    }
    arrival_marks_.emplace_back(now, greatest);
    if (arrival_marks_.size() > max_arrival_marks) {
        // Every other mark goes, the oldest and the newest stay.
        std::deque<std::pair<std::uint64_t, std::int64_t>> kept;
        // Thinning makes the marks coarser, not wrong: arrived_by may fall back on an older mark
        // with a smaller rowid, so a row stamped in the future may go later, but not too early.
        for (std::size_t i = 0; i < arrival_marks_.size(); i += 2)
            kept.push_back(arrival_marks_[i]);
        // With an even number of marks the loop skips the last: of eight it keeps 0, 2, 4 and 6,
        // and 7 is added here. With an odd number the last is already in.
        if (kept.back() != arrival_marks_.back())
            kept.push_back(arrival_marks_.back());
        arrival_marks_.swap(kept);
    }
}

namespace {

// What one more entry of an answer costs on the wire, beside its texts.
constexpr std::size_t entry_overhead = 8;

[[noreturn]] void refuse_answer()
{
    throw sx_proto_exception_t(zl::EC_LIMIT_REACHED, ov_server_messages_db_t::answer_too_large);
}

} // namespace

// Collects the first column of each row and throws once the answer passes its bound, so a caller
// gets the whole list or none. A uuid of 36 bytes counts as 44: a bound of 4400 admits 100 of them
// and the next one throws.
ov_server_messages_db_t::strings_t ov_server_messages_db_t::select_column(statement_t& statement)
{
    strings_t result;
    std::size_t bytes = 0;
    while (!statement.step()) {
        result.Add(statement.column_text(0));
        bytes += result.Get(result.size() - 1).size() + entry_overhead;
        if (bytes > limits_.answer_bytes)
            refuse_answer();
    }
    return result;
}

ov_server_messages_db_t::strings_t ov_server_messages_db_t::select_servers()
{
    auto use = statements_->select_servers.acquire();
    return select_column(*use);
}

// These are station names, not ids: the stations list of a filter is matched against the same
// column in build_filter_query.
ov_server_messages_db_t::strings_t ov_server_messages_db_t::select_stations()
{
    auto use = statements_->select_stations.acquire();
    return select_column(*use);
}

ov_server_messages_db_t::strings_t ov_server_messages_db_t::select_unread_uuids()
{
    auto use = statements_->select_unread_uuids.acquire();
    return select_column(*use);
}

ov_server_messages_db_t::strings_t ov_server_messages_db_t::select_uuids_before(std::uint64_t timestamp,
                                                                                std::uint64_t now, std::int64_t arrived)
{
    auto use = statements_->select_uuids_before.acquire();
    use->bind(1, as_int64(timestamp));
    use->bind(2, as_int64(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max())));
    use->bind(3, arrived);
    return select_column(*use);
}

// Why a filter (and a sort list) cannot be served, or null.
const char* ov_server_messages_db_t::query_refusal(const ov::NotificationFilter& filter, const sorting_t* sorting)
{
    // Checked by the load functions before anything is queued, and again by build_filter_query on
    // the worker. The bound holds for each list separately.
    const int most = max_filter_values;
    if (filter.servers_size() > most || filter.stations_size() > most || filter.types_size() > most)
        return "A filter lists more values than a load may name";
    if (!sorting)
        return nullptr;
    if (sorting->size() > max_sort_keys)
        return "A sort list longer than the fields it can name";
    unsigned seen = 0;
    for (const auto& key : *sorting) {
        // Fields 1 to 9 get a bit each. The mask keeps the shift below 32, as a larger one would
        // be undefined for a number outside the enumeration; such a number is left for sort_column
        // to reject.
        const unsigned bit = 1u << (static_cast<unsigned>(key.field()) & 31u);
        if (seen & bit)
            return "A sort list naming one field twice";
        seen |= bit;
    }
    return nullptr;
}

// List values and the row to continue after become question marks, so queries that differ only in
// those share one text and one cached statement. Time bounds and the limit are written as digits.
// The order of the question marks is a contract with bind_filter: change both together.
std::string ov_server_messages_db_t::build_filter_query(const char* columns, const ov::NotificationFilter& filter,
                                                        std::uint64_t limit, const sorting_t* sorting, bool has_after)
{
    // The keyset condition grows with the square of the sort list: it is bounded before any text.
    if (const char* why = query_refusal(filter, sorting))
        throw std::invalid_argument(why);
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM messages ";
    bool first_condition = true;
    // The first condition opens with WHERE and later ones with AND, so a filter without conditions
    // leaves no WHERE behind.
    auto condition = [&] {
        sql += first_condition ? "WHERE " : "AND ";
        first_condition = false;
    };
    // An empty list means no restriction, so it adds no text; "in ()" would match no row at all.
    // Three values give "in (?, ?, ?) ".
    auto in_list = [&](const char* column, int count) {
        if (count == 0)
            return;
        condition();
        sql += column;
        sql += " in (?";
        for (int i = 1; i < count; ++i)
            sql += ", ?";
        sql += ") ";
    };
    in_list("server", filter.servers_size());
    in_list("station_name", filter.stations_size());
    in_list("type", filter.types_size());
    if (filter.has_from_timestamp()) {
        condition();
        sql += "timestamp >= " + std::to_string(filter.from_timestamp()) + " ";
    }
    if (filter.has_to_timestamp()) {
        condition();
        sql += "timestamp <= " + std::to_string(filter.to_timestamp()) + " ";
    }
    // Picks the rows that sort after the given one. For timestamp descending, then server
    // ascending, the text is "( ( timestamp < ? ) OR ( timestamp = ? AND server > ? ) OR (
    // timestamp = ? AND server = ? AND uuid > ? )) ".
    if (has_after && sorting) {
        condition();
        sql += "( ";
        const int n = sorting->size();
        for (int i = 0; i < n; ++i) {
            if (i != 0)
                sql += "OR ";
            sql += "( ";
            for (int j = 0; j < i; ++j)
                sql += std::string(sort_column(sorting->Get(j).field())) + "= ? AND ";
            sql += sort_column(sorting->Get(i).field());
            sql += sorting->Get(i).order() == ov::NotificationSorting::SORT_DESCENDING ? "< ? " : "> ? ";
            sql += ") ";
        }
        // With an empty sort list the uuid comparison stands alone and needs no OR before it.
        if (n >= 1)
            sql += "OR ";
        sql += "( ";
        for (int j = 0; j < n; ++j)
            sql += std::string(sort_column(sorting->Get(j).field())) + "= ? AND ";
        sql += "uuid > ? )";
        sql += ") ";
    }
    // Keys and directions must agree with the condition above, or a next page would skip or repeat
    // rows.
    if (sorting) {
        sql += "ORDER BY ";
        for (int i = 0; i < sorting->size(); ++i) {
            if (i != 0)
                sql += ", ";
            sql += sort_column(sorting->Get(i).field());
            sql += sorting->Get(i).order() == ov::NotificationSorting::SORT_DESCENDING ? "DESC " : "ASC ";
        }
        if (!sorting->empty())
            sql += ", ";
        // The uuid settles ties between rows equal in all sort keys, so the order is the same from
        // page to page.
        sql += "uuid ASC ";
    }
    // A limit of 0 means no LIMIT clause; the size of the answer is then bounded by answer_bytes
    // alone.
    if (limit != 0) {
        // SQLite reads a larger number as a real and refuses it as a limit.
        const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        sql += "LIMIT " + std::to_string(limit > largest ? largest : limit) + " ";
    }
    sql += ";";
    return sql;
}

// Binds each value in the form insert_notification stored it. The type matters: SQLite orders
// integers before texts whatever their content, so a number bound as text could compare wrongly.
void ov_server_messages_db_t::bind_sort_value(statement_t& statement, int index, ov::NotificationSorting::Field field,
                                              const ov::Notification& row)
{
    switch (field) {
    case ov::NotificationSorting::SORT_SERVER:
        return statement.bind(index, row.server());
    case ov::NotificationSorting::SORT_SUBJECT:
        return statement.bind(index, row.subject());
    case ov::NotificationSorting::SORT_BODY:
        return statement.bind(index, row.body());
    case ov::NotificationSorting::SORT_TYPE:
        return statement.bind(index, static_cast<std::int64_t>(row.type()));
    case ov::NotificationSorting::SORT_TIMESTAMP:
        return statement.bind(index, as_int64(row.timestamp()));
    case ov::NotificationSorting::SORT_STATION_ID:
        return statement.bind(index, row.station_id());
    case ov::NotificationSorting::SORT_STATION_NAME:
        return statement.bind(index, row.station_name());
    case ov::NotificationSorting::SORT_STATION_IP:
        return statement.bind(index, row.station_ip());
    case ov::NotificationSorting::SORT_IS_READ:
        return statement.bind(index, static_cast<std::int64_t>(row.is_read() ? 1 : 0));
    }
    // The switch has no default, so a number outside the enumeration falls through to here.
    throw std::invalid_argument("Unknown sort field " + std::to_string(field));
}

void ov_server_messages_db_t::bind_filter(statement_t& statement, const ov::NotificationFilter& filter,
                                          const sorting_t* sorting, const ov::Notification* after)
{
    // SQLite numbers parameters from 1. With two servers, one type and two sort keys, the servers
    // take 1 and 2, the type 3, the sort conditions 4 to 8 and the uuid 9.
    int index = 1;
    for (const auto& server : filter.servers())
        statement.bind(index++, server);
    for (const auto& station : filter.stations())
        statement.bind(index++, station);
    for (const int type : filter.types())
        statement.bind(index++, static_cast<std::int64_t>(type));
    // The same test as in build_filter_query: without both there are no further question marks to
    // fill.
    if (!after || !sorting)
        return;
    const int n = sorting->size();
    // Alternative i has i equalities and then one comparison, so it needs the values of keys 0 to
    // i; the values repeat because each question mark is a parameter of its own.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            bind_sort_value(statement, index++, sorting->Get(j).field(), *after);
    for (int j = 0; j < n; ++j)
        bind_sort_value(statement, index++, sorting->Get(j).field(), *after);
    statement.bind(index, after->uuid());
}

statement_t::scoped_t ov_server_messages_db_t::filter_statement(const std::string& sql)
{
    return filter_cache_.get(connection_, sql);
}

ov_server_messages_db_t::notifications_t
ov_server_messages_db_t::select_notifications(const ov::NotificationFilter& filter, std::uint64_t limit,
                                              const sorting_t& sorting, const ov::Notification* after)
{
    // The star returns the columns in table order, and the loop below reads them by position, so a
    // change to the table's columns has to be carried over here.
    auto use = filter_statement(build_filter_query("*", filter, limit, &sorting, after != nullptr));
    bind_filter(*use, filter, &sorting, after);
    notifications_t result;
    std::size_t bytes = 0;
    while (!use->step()) {
        ov::Notification* n = result.Add();
        n->set_uuid(use->column_text(0));
        n->set_server(use->column_text(1));
        n->set_subject(use->column_text(2));
        n->set_body(use->column_text(3));
        // A number outside the enumeration (written by some other tool) would make the answer
        // unreadable for the client: it reads as no category.
        const std::int64_t type = use->column_int64(4);
        n->set_type(type >= 0 && type <= std::numeric_limits<int>::max() &&
                            ov::NotificationType_IsValid(static_cast<int>(type))
                        ? static_cast<ov::NotificationType>(type)
                        : ov::OV_ALERT_TYPE_NONE);
        n->set_timestamp(static_cast<std::uint64_t>(use->column_int64(5)));
        n->set_station_id(use->column_text(6));
        n->set_station_name(use->column_text(7));
        n->set_station_ip(use->column_text(8));
        n->set_is_read(use->column_int64(9) != 0);
        // Each row counts its seven texts plus 80 bytes for its ten fields; the type, stamp and
        // read mark are covered by that overhead alone. Texts of 420 bytes make 500.
        bytes += n->uuid().size() + n->server().size() + n->subject().size() + n->body().size() +
            n->station_id().size() + n->station_name().size() + n->station_ip().size() + 10 * entry_overhead;
        if (bytes > limits_.answer_bytes)
            refuse_answer();
    }
    return result;
}

ov_server_messages_db_t::strings_t
ov_server_messages_db_t::select_notification_uuids(const ov::NotificationFilter& filter)
{
    // No sort list and no limit: the uuids come in whatever order SQLite finds them, and
    // select_column bounds their total size.
    auto use = filter_statement(build_filter_query("uuid", filter, 0, nullptr, false));
    bind_filter(*use, filter, nullptr, nullptr);
    return select_column(*use);
}
