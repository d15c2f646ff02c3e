/*
 * Takes card states from OnCardEvent into an in-memory queue, from which one writer thread moves
 * them into SQLite, so that the caller never waits for the disk. Open prepares the database and
 * starts that thread last. Run then loops over taking the queue, dropping repeats, WriteBatch,
 * Downsample and Retain, until Close has it write a last batch and joins it. Query reads page by
 * page from other threads over the same connection. mutex_ guards the queue, counters, flags and
 * problem text, and db_mutex_ guards the connection. Where both are needed, db_mutex_ is taken
 * first, and keeping to that order avoids a deadlock.
 */
#include "recorder.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "log.h"
#include "metrics.h"
#include "platform.h"

namespace tavik::hub {
namespace {

// Bounds both the memory a query takes and how long it holds the database at a time. 45000
// matching rows are delivered as pages of 20000, 20000 and 5000.
constexpr int kPageRows = 20000;
// After the disk was full, or a write failed otherwise, writing is tried again this much later.
constexpr std::int64_t kRetryMs = 30000;
// Pause between thinning passes once every step has caught up; Run ignores it while thinning is
// behind or a flush was asked for.
constexpr std::int64_t kThinningEveryMs = 5000;
// Intervals one thinning pass takes on at most, for each step: a pass holds the database.
constexpr std::int64_t kIntervalsPerPass = 30;

// A sample as thinning sees it: its row, and its values as channels.
struct Row {
    std::int64_t rowid = 0;
    std::int64_t time_ms = 0;
    int card = 0;
    int digital_inputs = 0;
    int digital_outputs = 0;
    int levels[6] = {};  // analog inputs, counters, analog outputs
};

// Marks in `keep` the rows of one card and interval (in time order) that stay: see
// DownsampleStep.
void MarkKept(const std::vector<Row>& rows, std::size_t begin, std::size_t end,
              std::vector<bool>& keep) {
    // The range must not be empty, or end - 1 would lie outside it. The caller's groups hold at
    // least one row.
    keep[end - 1] = true;
    for (int level = 0; level < 6; ++level) {
        std::size_t low = begin;
        std::size_t high = begin;
        for (std::size_t i = begin; i < end; ++i) {
            // Strict comparisons keep the first of equal values. For levels 5, 9, 5, 9, 7 the rows
            // 0 (low) and 1 (high) are marked, besides row 4 as the last.
            if (rows[i].levels[level] < rows[low].levels[level]) low = i;
            if (rows[i].levels[level] > rows[high].levels[level]) high = i;
        }
        keep[low] = true;
        keep[high] = true;
    }
    // The states of the digital lines that the rows kept so far show, as masks of lines seen
    // on and seen off; a row that shows a line in a state not seen yet stays too.
    int inputs_on = 0, inputs_off = 0, outputs_on = 0, outputs_off = 0;
    auto show = [&](const Row& row) {
        inputs_on |= row.digital_inputs;
        // The complement is cut to eight lines, otherwise the upper bits of the int would count as
        // lines seen off. Inputs 0x05 add 0x05 to the lines on and 0xFA to the lines off.
        inputs_off |= ~row.digital_inputs & 0xFF;
        outputs_on |= row.digital_outputs;
        outputs_off |= ~row.digital_outputs & 0xFF;
    };
    // All rows already kept are counted before any is added, so that a row kept for its level or
    // as the last also serves for its digital states, and fewer extra rows stay.
    for (std::size_t i = begin; i < end; ++i) {
        if (keep[i]) show(rows[i]);
    }
    for (std::size_t i = begin; i < end; ++i) {
        const Row& row = rows[i];
        // With inputs_on at 0x01, a row with inputs 0x03 brings bit 0x02 as news. The last row
        // alone shows one state of each of the 16 lines, so with eight-bit values at most 16 rows
        // are added here to the 13 marked above: 29 per card and interval.
        const bool news = (row.digital_inputs & ~inputs_on) != 0 ||
                          (~row.digital_inputs & 0xFF & ~inputs_off) != 0 ||
                          (row.digital_outputs & ~outputs_on) != 0 ||
                          (~row.digital_outputs & 0xFF & ~outputs_off) != 0;
        if (news) {
            keep[i] = true;
            show(row);
        }
    }
}

// Owns a prepared statement and finalizes it at the end of the scope, on early returns too. A
// failed prepare leaves handle null, which callers check before they step; finalizing null does
// nothing. Copying is barred because two owners would finalize the same handle.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &handle, nullptr) != SQLITE_OK) handle = nullptr;
    }
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};

// Flattens inputs and outputs into the form that is queued and stored. A value added here also
// needs its place in SameValues, the table, the insert and both selects of Query.
Sample SampleOf(const CardState& state) {
    Sample s;
    s.time_ms = state.time_ms;
    s.card = state.card;
    s.digital_inputs = state.inputs.digital;
    s.analog[0] = state.inputs.analog[0];
    s.analog[1] = state.inputs.analog[1];
    s.counters[0] = state.inputs.counters[0];
    s.counters[1] = state.inputs.counters[1];
    s.digital_outputs = state.outputs.digital;
    s.analog_outputs[0] = state.outputs.analog[0];
    s.analog_outputs[1] = state.outputs.analog[1];
    return s;
}

// Leaves time_ms out on purpose: a sample that differs from the one before only in its time is a
// repeat and is not stored.
bool SameValues(const Sample& a, const Sample& b) {
    return a.card == b.card && a.digital_inputs == b.digital_inputs && a.analog[0] == b.analog[0] &&
           a.analog[1] == b.analog[1] && a.counters[0] == b.counters[0] &&
           a.counters[1] == b.counters[1] && a.digital_outputs == b.digital_outputs &&
           a.analog_outputs[0] == b.analog_outputs[0] && a.analog_outputs[1] == b.analog_outputs[1];
}

// Expects primary result codes, which is why Open turns the extended ones off; an extended code
// would match no case and fall to the default. Without a connection the text comes from the code
// alone.
std::string Describe(sqlite3* db, int code) {
    switch (code) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "the database is locked by another program (another hub records into it?)";
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return "the database is damaged (move it away to start a new one): " +
                   std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        case SQLITE_FULL:
            return "the disk is full";
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
            return "the database cannot be opened for writing: " +
                   std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        default:
            return db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    }
}

}  // namespace

Recorder::Recorder(RecorderConfig config) : config_(std::move(config)) {}

// Destroying a std::thread that is still joinable ends the program, so the writer has to be joined
// first. Closing a second time does no harm: nothing is left to join and db_ is null.
Recorder::~Recorder() {
    Close();
}

// Logs only when the text changes, so a disk that stays full does not fill the log at every retry.
// An empty text clears the problem without a log line. It locks mutex_ itself, so the caller must
// not hold it.
void Recorder::SetProblem(const std::string& problem) {
    std::lock_guard lock(mutex_);
    if (problem_ != problem && !problem.empty()) {
        Log(LogLevel::Warning, "history %s: %s; the boards are served without it",
            config_.path.c_str(), problem.c_str());
    }
    problem_ = problem;
}

std::string Recorder::Problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

bool Recorder::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Recorder::Open() {
    // Made readable by the owner alone before SQLite makes it (with the umask's mode); its
    // journal files take the same mode.
    std::string create_error;
    if (!CreatePrivateFile(config_.path, &create_error)) {
        SetProblem("the database cannot be opened: " + create_error);
        return false;
    }
    // Taken once the file exists, so that Run can later compare what lies at the path with the
    // file that was opened here.
    identity_ = IdentityOf(config_.path);
    int code = sqlite3_open_v2(config_.path.c_str(), &db_,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               nullptr);
    // The message is read from the connection before it is closed. db_ then goes back to null,
    // which is what Query checks for.
    auto fail = [&](int failed) {
        SetProblem(Describe(db_, failed));
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    };
    if (code != SQLITE_OK) return fail(code);
    // A lock held by another program fails at once instead of holding up the start.
    sqlite3_busy_timeout(db_, 0);
    sqlite3_extended_result_codes(db_, 0);
    // One hub per database: the exclusive lock is taken now and kept while the hub runs.
    const char* setup[] = {
        "PRAGMA locking_mode=EXCLUSIVE",
        "PRAGMA auto_vacuum=INCREMENTAL",
        "PRAGMA journal_mode=WAL",
        "BEGIN EXCLUSIVE",
        "COMMIT",
    };
    // The order matters. auto_vacuum can only be switched on simply while the database has no
    // tables, so it precedes the schema; Retain depends on it to shrink the file. Exclusive mode
    // is set before WAL is entered, and the empty transaction then takes the lock, which this mode
    // does not give up at COMMIT.
    for (const char* sql : setup) {
        code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) return fail(code);
    }
    {
        // On an intact database quick_check answers with the single row "ok", otherwise with rows
        // that describe the damage, so the first row decides. It runs before the schema is
        // touched.
        Statement check(db_, "PRAGMA quick_check");
        if (check.handle == nullptr) return fail(sqlite3_errcode(db_));
        code = sqlite3_step(check.handle);
        if (code != SQLITE_ROW) return fail(code);
        const unsigned char* verdict = sqlite3_column_text(check.handle, 0);
        if (verdict == nullptr || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
            return fail(SQLITE_CORRUPT);
        }
    }
    const char* schema[] = {
        "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS samples ("
        " time_ms INTEGER NOT NULL, card INTEGER NOT NULL, digital_inputs INTEGER NOT NULL,"
        " analog1 INTEGER NOT NULL, analog2 INTEGER NOT NULL, counter1 INTEGER NOT NULL,"
        " counter2 INTEGER NOT NULL, digital_outputs INTEGER NOT NULL,"
        " analog_out1 INTEGER NOT NULL, analog_out2 INTEGER NOT NULL)",
        "CREATE INDEX IF NOT EXISTS samples_by_time ON samples(time_ms)",
        "CREATE INDEX IF NOT EXISTS samples_by_card ON samples(card, time_ms)",
        // How far each interval's thinning has come: every sample before until_ms is thinned.
        "CREATE TABLE IF NOT EXISTS thinned ("
        " interval_ms INTEGER PRIMARY KEY, until_ms INTEGER NOT NULL)",
    };
    // These statements leave existing tables and indexes as they are, so opening an earlier
    // history again keeps its rows.
    for (const char* sql : schema) {
        code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) return fail(code);
    }
    thinned_until_.assign(config_.downsample.size(), std::nullopt);
    for (std::size_t i = 0; i < config_.downsample.size(); ++i) {
        // Progress is stored by interval length, not by position in the list. A step that moves in
        // the list or gets another after_ms goes on where it was, while a new interval length
        // finds no row, stays nullopt and starts from the oldest sample.
        Statement progress(db_, "SELECT until_ms FROM thinned WHERE interval_ms = ?1");
        if (progress.handle == nullptr) return fail(sqlite3_errcode(db_));
        sqlite3_bind_int64(progress.handle, 1, config_.downsample[i].interval_ms);
        if (sqlite3_step(progress.handle) == SQLITE_ROW) {
            thinned_until_[i] = sqlite3_column_int64(progress.handle, 0);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Until this is set, OnCardEvent discards what it gets without counting it.
        writable_ = true;
        stopping_ = false;
        problem_.clear();
    }
    // Started last, because Run uses db_, identity_ and thinned_until_ as they were set above.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Recorder::Close() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // Run looks at the stop flag only at the end of a round, so what was queued is still handled
    // before the thread ends. The connection must outlive it, hence the join before the close.
    if (thread_.joinable()) thread_.join();
    // Waits for a query to finish the page it is reading; its next page finds db_ null and returns
    // false.
    std::lock_guard lock(db_mutex_);
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

void Recorder::OnCardEvent(const CardEvent& event) {
    // Every event is looked at (the first state of a card comes with its status), but only
    // samples whose values differ from the card's last one are kept.
    const Sample sample = SampleOf(event.state);
    std::lock_guard lock(mutex_);
    if (!writable_) return;
    // The queue mixes all cards, so the search goes back from the newest entry to the last one of
    // this card. Only that one counts: values going A, B, A give three samples. With none queued,
    // the sample goes in and Run compares it with an earlier batch.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->card == sample.card) {
            if (SameValues(*it, sample)) return;
            break;
        }
    }
    // When the queue is full the new sample is given up, and those already waiting stay.
    if (queue_.size() >= config_.max_queued) {
        ++dropped_;
        return;
    }
    queue_.push_back(sample);
    // The same threshold as in the wait condition of Run. Below it the samples wait for the flush
    // interval, so that they share one transaction.
    if (queue_.size() >= 4096) wake_.notify_all();
}

void Recorder::Flush() {
    std::unique_lock lock(mutex_);
    // Without a writer nobody would answer the request, and the wait would last its full ten
    // seconds.
    if (!thread_.joinable()) return;
    // If this makes flush_requests_ 5, the round that takes the queue after it reads 5 and sets
    // flushes_done_ to 5 at its end. A round already under way read at most 4, so it does not
    // release this caller. A round whose write failed counts as done too, and after ten seconds
    // the call returns in any case.
    const std::uint64_t ticket = ++flush_requests_;
    flush_now_ = true;
    wake_.notify_all();
    flushed_.wait_for(lock, std::chrono::seconds(10), [&] { return flushes_done_ >= ticket; });
}

std::uint64_t Recorder::Written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// Counts samples refused by a full queue, those in a batch that failed and those that came in the
// pause before the next try. Repeats are not counted.
std::uint64_t Recorder::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// The body of the writer thread. Its local state needs no lock, and locks are held only for single
// steps, so events and queries get in between.
void Recorder::Run() {
    std::int64_t retry_at = 0;
    std::int64_t last_retain = 0;
    std::int64_t last_thinning = 0;
    bool thinning_behind = false;
    // Indexed by card number, so each sample's card must lie within 0 and kCardCount - 1. It
    // starts empty: the first sample of each card after a start passes the filter even if the
    // database already ends with the same values.
    std::array<std::optional<Sample>, kCardCount> last_written;
    for (;;) {
        std::deque<Sample> batch;
        std::uint64_t ticket = 0;
        bool stop = false;
        bool asked = false;
        {
            std::unique_lock lock(mutex_);
            // A timeout is no failure: the round goes on with an empty batch, which keeps thinning
            // and retention running while no card changes.
            wake_.wait_for(lock, std::chrono::milliseconds(config_.flush_interval_ms),
                           [&] { return stopping_ || flush_now_ || queue_.size() >= 4096; });
            stop = stopping_;
            asked = flush_now_;
            flush_now_ = false;
            ticket = flush_requests_;
            // Swapping takes the whole queue at once, so events are held up only briefly. It
            // happens under the same lock as reading the ticket, so what was queued before a flush
            // request is in this batch or an earlier one.
            batch.swap(queue_);
        }
        // The queue keeps back only repeats within itself; across batches the last written
        // sample of each card decides.
        std::erase_if(batch, [&](const Sample& s) {
            const bool same = last_written[s.card] && SameValues(*last_written[s.card], s);
            last_written[s.card] = s;
            return same;
        });
        const std::int64_t now = config_.clock();
        if (!batch.empty()) {
            // A write that fails at 100000 sets retry_at to 130000: a batch at 129999 is dropped
            // and counted, one at 130000 is tried.
            if (now < retry_at) {
                std::lock_guard lock(mutex_);
                dropped_ += batch.size();
            } else if (WriteBatch(batch)) {
                retry_at = 0;
                if (!Problem().empty()) SetProblem("");
            } else {
                retry_at = now + kRetryMs;
            }
        }
        // Thinning runs every few seconds, a bounded stretch at a time, and at once while it is
        // behind; a flush waits until it has caught up.
        if (now >= retry_at &&
            (asked || thinning_behind || now - last_thinning >= kThinningEveryMs)) {
            last_thinning = now;
            thinning_behind = !Downsample(now);
            // Each pass takes and releases the database lock, so queries can run between passes
            // even during a long catch-up. The bound keeps a flush from looping without end.
            for (int pass = 0; asked && thinning_behind && pass < 100000; ++pass) {
                thinning_behind = !Downsample(now);
            }
        }
        if (asked || now - last_retain >= 1000) {
            last_retain = now;
            Retain(now);
            // A database deleted or replaced under the hub takes nothing more: say so.
            if (IdentityOf(config_.path) != identity_) {
                SetProblem(
                    "the database file was deleted or replaced while the hub ran; "
                    "nothing is recorded until the hub is started again");
                // No clock reading gets past this, so later batches are dropped and thinning
                // stops. As no write succeeds any more, the problem text is not cleared either.
                retry_at = std::numeric_limits<std::int64_t>::max();
            }
        }
        {
            std::lock_guard lock(mutex_);
            flushes_done_ = std::max(flushes_done_, ticket);
        }
        flushed_.notify_all();
        if (stop) return;
    }
}

bool Recorder::WriteBatch(std::deque<Sample>& batch) {
    // The batch is one transaction: either all its rows are stored or none, which lets the
    // counters below add the whole batch to one side.
    std::lock_guard lock(db_mutex_);
    int code = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) {
        Statement insert(db_,
                         "INSERT INTO samples VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (insert.handle == nullptr) code = sqlite3_errcode(db_);
        for (const Sample& s : batch) {
            if (code != SQLITE_OK) break;
            // The order must match the table's columns after time_ms, because the insert names no
            // columns. Parameter 1 is the time, so values[0] goes to parameter 2 and values[8] to
            // parameter 10.
            const int values[] = {s.card,
                                  s.digital_inputs,
                                  s.analog[0],
                                  s.analog[1],
                                  s.counters[0],
                                  s.counters[1],
                                  s.digital_outputs,
                                  s.analog_outputs[0],
                                  s.analog_outputs[1]};
            sqlite3_bind_int64(insert.handle, 1, s.time_ms);
            for (int i = 0; i < 9; ++i) sqlite3_bind_int(insert.handle, i + 2, values[i]);
            const int step = sqlite3_step(insert.handle);
            if (step != SQLITE_DONE) code = step;
            // A statement that was stepped must be reset before new values can be bound for the
            // next row.
            sqlite3_reset(insert.handle);
        }
    }
    if (code == SQLITE_OK) code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        // On some errors, such as a full disk, SQLite may already have rolled back by itself.
        // Autocommit is then on again and a further ROLLBACK would only fail.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        SetProblem(Describe(db_, code) + "; samples are dropped until it can be written again");
        HubMetrics().history_errors.fetch_add(1, std::memory_order_relaxed);
        // Locked only after SetProblem has returned, since that takes the same non-recursive
        // mutex.
        std::lock_guard counts(mutex_);
        dropped_ += batch.size();
        return false;
    }
    HubMetrics().history_rows.fetch_add(batch.size(), std::memory_order_relaxed);
    std::lock_guard counts(mutex_);
    written_ += batch.size();
    return true;
}

// One pass of thinning: for each step, the intervals that ended at least its `after_ms` ago and
// are not thinned yet, oldest first, at most kIntervalsPerPass of them. True when every step has
// caught up.
bool Recorder::Downsample(std::int64_t now_ms) {
    std::lock_guard lock(db_mutex_);
    bool caught_up = true;
    // A later step works on rows an earlier one has thinned. Where its interval is a multiple of
    // the earlier one, as 60 s is of 10 s, nothing is lost by that: the first lowest sample of the
    // minute is also the first lowest of its ten seconds, and so is still there.
    for (std::size_t step = 0; step < config_.downsample.size(); ++step) {
        const std::int64_t interval = config_.downsample[step].interval_ms;
        // Such a step is passed over; a zero would be divided by below.
        if (interval <= 0) continue;
        // Rounds down to a multiple of the interval, also below zero, where plain division would
        // round up. With 10000, 25000 gives 20000 and -1 gives -10000.
        auto floor_to = [interval](std::int64_t t) {
            return (t >= 0 ? t : t - interval + 1) / interval * interval;
        };
        // Intervals that end by then are whole and old enough.
        const std::int64_t target = floor_to(now_ms - config_.downsample[step].after_ms);
        std::int64_t from = 0;
        if (thinned_until_[step]) {
            from = *thinned_until_[step];
        } else {
            // An empty table yields the target itself, so there is nothing to do and the step
            // counts as caught up.
            const std::int64_t oldest = Number("SELECT min(time_ms) FROM samples", target);
            from = std::min(floor_to(oldest), target);
        }
        if (from >= target) {
            // Progress never moves back, even if the clock was set back and the target now lies
            // before it.
            thinned_until_[step] = std::max(from, thinned_until_[step].value_or(from));
            continue;
        }
        // With intervals of 10 s a pass covers at most 300 s of history. from, target and thus
        // until are multiples of the interval, so no interval is split between two passes; each
        // half would otherwise keep its own last sample and extremes.
        const std::int64_t until = std::min(target, from + kIntervalsPerPass * interval);
        if (until < target) caught_up = false;

        std::vector<Row> rows;
        {
            Statement select(
                db_,
                "SELECT rowid, time_ms, card, digital_inputs, digital_outputs, "
                "analog1, analog2, counter1, counter2, analog_out1, analog_out2 FROM "
                "samples WHERE time_ms >= ?1 AND time_ms < ?2 ORDER BY time_ms, rowid");
            // Failures in here also return true: the caller then waits for the next regular pass
            // instead of trying again at once.
            if (select.handle == nullptr) return true;
            sqlite3_bind_int64(select.handle, 1, from);
            sqlite3_bind_int64(select.handle, 2, until);
            int code;
            while ((code = sqlite3_step(select.handle)) == SQLITE_ROW) {
                Row row;
                row.rowid = sqlite3_column_int64(select.handle, 0);
                row.time_ms = sqlite3_column_int64(select.handle, 1);
                row.card = sqlite3_column_int(select.handle, 2);
                row.digital_inputs = sqlite3_column_int(select.handle, 3);
                row.digital_outputs = sqlite3_column_int(select.handle, 4);
                for (int i = 0; i < 6; ++i)
                    row.levels[i] = sqlite3_column_int(select.handle, 5 + i);
                rows.push_back(row);
            }
            // A partly read stretch must not be thinned, as the last sample or an extreme could be
            // among the rows not read.
            if (code != SQLITE_DONE) return true;
        }
        // Each card's rows of each interval together, in time order within.
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            const std::int64_t ia = floor_to(a.time_ms), ib = floor_to(b.time_ms);
            return a.card != b.card ? a.card < b.card : ia < ib;
        });
        std::vector<bool> keep(rows.size(), false);
        for (std::size_t begin = 0; begin < rows.size();) {
            std::size_t end = begin + 1;
            while (end < rows.size() && rows[end].card == rows[begin].card &&
                   floor_to(rows[end].time_ms) == floor_to(rows[begin].time_ms)) {
                ++end;
            }
            MarkKept(rows, begin, end, keep);
            begin = end;
        }
        // The deletions and the new progress mark go into one transaction, so the stored mark
        // never runs ahead of the rows or falls behind them. The statements end with the block,
        // before COMMIT.
        int code = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        {
            Statement remove(db_, "DELETE FROM samples WHERE rowid = ?1");
            Statement progress(db_, "INSERT OR REPLACE INTO thinned VALUES (?1, ?2)");
            if (remove.handle == nullptr || progress.handle == nullptr) code = SQLITE_ERROR;
            for (std::size_t i = 0; i < rows.size() && code == SQLITE_OK; ++i) {
                if (keep[i]) continue;
                sqlite3_bind_int64(remove.handle, 1, rows[i].rowid);
                if (sqlite3_step(remove.handle) != SQLITE_DONE) code = sqlite3_errcode(db_);
                sqlite3_reset(remove.handle);
            }
            if (code == SQLITE_OK) {
                sqlite3_bind_int64(progress.handle, 1, interval);
                sqlite3_bind_int64(progress.handle, 2, until);
                if (sqlite3_step(progress.handle) != SQLITE_DONE) code = sqlite3_errcode(db_);
            }
        }
        if (code == SQLITE_OK) code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            HubMetrics().history_errors.fetch_add(1, std::memory_order_relaxed);
            return true;  // tried again at the next pass
        }
        // Moved on only after the commit; after a failure the same stretch is taken again.
        thinned_until_[step] = until;
    }
    return caught_up;
}

// A single number from `sql`, or `fallback` when there is none (an empty table's min()).
std::int64_t Recorder::Number(const char* sql, std::int64_t fallback) {
    Statement query(db_, sql);
    // A failed query gives the fallback as well, so callers pass a value that leads to no
    // deletion: Retain gives the cutoff itself, which is not below the cutoff.
    if (query.handle == nullptr || sqlite3_step(query.handle) != SQLITE_ROW ||
        sqlite3_column_type(query.handle, 0) == SQLITE_NULL) {
        return fallback;
    }
    return sqlite3_column_int64(query.handle, 0);
}

// Runs every second, so it must cost nothing while the history is within its limits: the age
// from the oldest sample (one look into the time index), the size from the page counts of the
// file's header; no row is counted. Only what is over a limit is deleted.
void Recorder::Retain(std::int64_t now_ms) {
    std::lock_guard lock(db_mutex_);
    bool deleted = false;
    const std::int64_t cutoff = now_ms - config_.max_age_ms;
    if (Number("SELECT min(time_ms) FROM samples", cutoff) < cutoff) {
        Statement by_age(db_, "DELETE FROM samples WHERE time_ms < ?1");
        if (by_age.handle != nullptr) {
            sqlite3_bind_int64(by_age.handle, 1, cutoff);
            deleted = sqlite3_step(by_age.handle) == SQLITE_DONE && sqlite3_changes(db_) > 0;
        }
    }
    // By size: the oldest tenth of the recorded time goes, until the pages in use fit.
    const std::int64_t page_size = Number("PRAGMA page_size", 4096);
    for (int round = 0; round < 20; ++round) {
        // Deleted rows leave their pages on the free list, and the file keeps its size until the
        // vacuum below. Without subtracting them no round would see the effect of the one before.
        const std::int64_t used =
            (Number("PRAGMA page_count", 0) - Number("PRAGMA freelist_count", 0)) * page_size;
        if (used <= config_.max_bytes) break;
        const std::int64_t oldest = Number("SELECT min(time_ms) FROM samples", 0);
        const std::int64_t newest = Number("SELECT max(time_ms) FROM samples", 0);
        if (newest <= oldest) break;  // one instant left (or none): nothing older to give up
        Statement trim(db_, "DELETE FROM samples WHERE time_ms < ?1");
        if (trim.handle == nullptr) break;
        // From 1000 to 2000 the limit is 1101, so samples up to 1100 go. The 1 ensures progress
        // when the span is under ten: from 5 to 8 the limit is 6, and 5 goes. The newest sample
        // always stays. Twenty rounds leave about 12 percent of the span; if that is still too
        // much, the next call goes on.
        sqlite3_bind_int64(trim.handle, 1, oldest + (newest - oldest) / 10 + 1);
        if (sqlite3_step(trim.handle) != SQLITE_DONE) break;
        deleted = true;
    }
    // Once after all deletions, this hands the free pages back to the file system.
    if (deleted) Exec("PRAGMA incremental_vacuum");
}

// Delivers the samples from from_ms to to_ms, both included, in time order. False means the
// database was closed or failed, possibly after some pages were already delivered.
bool Recorder::Query(std::optional<int> card, std::int64_t from_ms, std::int64_t to_ms,
                     const std::function<bool(const std::vector<Sample>&)>& page) {
    // Rows after (after_time, after_row): with no row before -1, every row at from_ms and none
    // before it.
    std::int64_t after_time = from_ms;
    std::int64_t after_row = -1;
    std::vector<Sample> rows;
    rows.reserve(kPageRows);
    for (;;) {
        rows.clear();
        {
            // Held for one page only, and not while the callback runs, so a slow reader does not
            // hold up the writer. Rows may be thinned in between; the position is a time and rowid
            // rather than an offset, so it holds even if that row is gone.
            std::lock_guard lock(db_mutex_);
            if (db_ == nullptr) return false;
            Statement select(
                db_,
                card ? "SELECT rowid, time_ms, card, digital_inputs, analog1, analog2, counter1, "
                       "counter2, digital_outputs, analog_out1, analog_out2 FROM samples WHERE "
                       "card = ?5 AND time_ms <= ?3 AND (time_ms, rowid) > (?1, ?2) ORDER BY "
                       "time_ms, rowid LIMIT ?4"
                     : "SELECT rowid, time_ms, card, digital_inputs, analog1, analog2, counter1, "
                       "counter2, digital_outputs, analog_out1, analog_out2 FROM samples WHERE "
                       "time_ms <= ?3 AND (time_ms, rowid) > (?1, ?2) ORDER BY time_ms, rowid "
                       "LIMIT ?4");
            if (select.handle == nullptr) return false;
            sqlite3_bind_int64(select.handle, 1, after_time);
            sqlite3_bind_int64(select.handle, 2, after_row);
            sqlite3_bind_int64(select.handle, 3, to_ms);
            sqlite3_bind_int(select.handle, 4, kPageRows);
            // The fifth parameter exists only in the select for a single card.
            if (card) sqlite3_bind_int(select.handle, 5, *card);
            int code;
            while ((code = sqlite3_step(select.handle)) == SQLITE_ROW) {
                Sample s;
                after_row = sqlite3_column_int64(select.handle, 0);
                s.time_ms = sqlite3_column_int64(select.handle, 1);
                s.card = sqlite3_column_int(select.handle, 2);
                s.digital_inputs = sqlite3_column_int(select.handle, 3);
                s.analog[0] = sqlite3_column_int(select.handle, 4);
                s.analog[1] = sqlite3_column_int(select.handle, 5);
                s.counters[0] = sqlite3_column_int(select.handle, 6);
                s.counters[1] = sqlite3_column_int(select.handle, 7);
                s.digital_outputs = sqlite3_column_int(select.handle, 8);
                s.analog_outputs[0] = sqlite3_column_int(select.handle, 9);
                s.analog_outputs[1] = sqlite3_column_int(select.handle, 10);
                // Together with after_row this marks the last row read. Samples with the same time
                // are told apart by rowid, so a page may end among them without skipping or
                // repeating one.
                after_time = s.time_ms;
                rows.push_back(s);
            }
            if (code != SQLITE_DONE) return false;
        }
        if (rows.empty()) return true;
        // A callback that returns false ends the query early, which still counts as success. The
        // vector is cleared and filled again for the next page, so the callback must copy what it
        // wants to keep.
        if (!page(rows)) return true;
        // A short page is the last one. If the rows end exactly at a full page, one more select
        // comes back empty and ends the loop above.
        if (rows.size() < static_cast<std::size_t>(kPageRows)) return true;
    }
}

}  // namespace tavik::hub
