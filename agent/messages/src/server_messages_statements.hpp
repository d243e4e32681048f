/*
 * Holds the statements that one messages database reuses, all bound to a single SQLite connection,
 * so they share its transaction and must be gone before it closes. The constructor passes each one
 * only that connection; no SQL text is set here.
 */
#pragma once
// The fixed statement set of one open messages database, prepared at open, finalized at close.

#include "ov/messages/server_messages_db.hpp"

struct ov_server_messages_db_t::statements_t {
    // Members are built in the order they are declared below, whatever this list says, so keep
    // both in step.
    explicit statements_t(ov::sqlite::connection_t& c)
        : begin(c),
          commit(c),
          rollback(c),
          foreign_keys(c),
          create_table(c),
          select_servers(c),
          select_stations(c),
          select_unread_uuids(c),
          select_uuids_before(c),
          insert(c),
          delete_by_uuid(c),
          update_is_read(c),
          delete_all(c),
          update_is_read_all(c),
          delete_before(c),
          vacuum(c),
          synchronous(c),
          any_row(c),
          count_rows(c),
          earliest_uuids(c),
          delete_earliest(c),
          page_count(c),
          freelist_count(c),
          page_size(c),
          max_rowid(c)
    {
    }

    // SQLite transactions do not nest: a second BEGIN on the connection fails until a commit or
    // rollback.
    ov::sqlite::update_statement_t begin;
    ov::sqlite::update_statement_t commit;
    ov::sqlite::update_statement_t rollback;
    ov::sqlite::update_statement_t foreign_keys;
    ov::sqlite::update_statement_t create_table;
    ov::sqlite::select_statement_t select_servers;
    ov::sqlite::select_statement_t select_stations;
    ov::sqlite::select_statement_t select_unread_uuids;
    ov::sqlite::select_statement_t select_uuids_before;
    ov::sqlite::update_statement_t insert;
    ov::sqlite::update_statement_t delete_by_uuid;
    ov::sqlite::update_statement_t update_is_read;
    ov::sqlite::update_statement_t delete_all;
    ov::sqlite::update_statement_t update_is_read_all;
    ov::sqlite::update_statement_t delete_before;
    // SQLite refuses VACUUM inside an open transaction.
    ov::sqlite::update_statement_t vacuum;
    ov::sqlite::update_statement_t synchronous;
    ov::sqlite::select_statement_t any_row;
    ov::sqlite::select_statement_t count_rows;
    ov::sqlite::select_statement_t earliest_uuids;
    ov::sqlite::update_statement_t delete_earliest;
    // SQLite's page count includes free pages: 100 pages, 20 free, at 4096 bytes leave 80 * 4096 =
    // 327680 bytes in use.
    ov::sqlite::select_statement_t page_count;
    ov::sqlite::select_statement_t freelist_count;
    ov::sqlite::select_statement_t page_size;
    ov::sqlite::select_statement_t max_rowid;
};
