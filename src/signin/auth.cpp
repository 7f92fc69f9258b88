/*
 * Runs an Apple Account sign-in by driving the ipatool program on a pseudo-terminal and turning
 * its prompts into phases for the page. The begin command takes the download module's operation
 * claim; one detached thread then reads the terminal, one waits for the exit and one watches for
 * timeouts. Typed input goes back through a duplicate of the terminal's descriptor. All of them
 * meet in one session record under a shared lock, and compare the session number and phase before
 * changing its state, so a finished session is not revived. The claim must be cleared on every way
 * out, or later sign-ins are refused as busy.
 */
#include "signin/auth.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "catalog/resolved.hpp"
#include "common/text.hpp"
#include "common/tools.hpp"
#include "signin/login_text.hpp"
#include "signin/timing.hpp"

namespace quindal::auth {
namespace {

constexpr const char* message_starting = "Подготавливаем вход…";
constexpr const char* message_waiting = "Проверяем данные у Apple.";
constexpr const char* message_success = "Вход выполнен. Проверяем аккаунт…";
constexpr const char* message_timeout = "Время ожидания истекло. Попробуйте войти ещё раз.";
constexpr const char* message_cancelled = "Вход отменён.";
constexpr const char* refused_sign_in = "Вход в аккаунт недоступен";
constexpr const char* message_start_failed = "Не удалось запустить вход в Apple Account.";

constexpr std::size_t read_size = 2048;
// Compared with the size in bytes, while window_keep below counts characters.
constexpr std::size_t window_limit = 8192;
constexpr std::size_t window_keep = 4096;
constexpr std::size_t capture_limit = 16384;

std::string phase_message(std::string_view phase)
{
    if (phase == "email") return "Введите адрес или номер телефона Apple Account.";
    if (phase == "password") return "Введите пароль Apple Account.";
    if (phase == "code") return "Введите шестизначный код с доверенного устройства Apple.";
    return {};
}

// Copies the fields the page sees; the caller holds the lock. The diagnostics are left out and
// have their own command.
records::LoginStatus status_of(const SessionRecord& record)
{
    return {record.session_id, record.phase, record.message, record.reason};
}

CommandError error(const char* code, const char* message) { return CommandError::make(code, message); }

// Ends a session that has no tool of its own yet: nobody else would clear its claim.
void release_waiting_claim(SessionRecord& record)
{
    if (record.waiting_claim) record.waiting_claim->store(false);
    // Dropped after clearing, so a second call cannot clear a claim that another operation has
    // taken since.
    record.waiting_claim.reset();
}

// Needs the lock. Killing the tool closes its terminal, which lets the reader finish and clear the
// claim; a session still waiting for its tool has its claim cleared here. The phase is left to the
// caller, and the killer stays in the record.
void end_tool(SessionRecord& record)
{
    if (record.killer) record.killer->kill();
    record.input.reset();
    release_waiting_claim(record);
}

// The last `keep` characters of the text (whole UTF-8 sequences).
std::string last_characters(const std::string& text, std::size_t keep)
{
    std::size_t at = text.size();
    std::size_t counted = 0;
    while (at > 0 && counted < keep) {
        --at;
        // Continuation bytes (10xxxxxx) are passed over without counting, so the cut lands on a
        // lead byte. For "aбв" and keep 2 the walk goes back over four bytes, counts two lead
        // bytes and stops at index 1, giving "бв".
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++counted;
    }
    return text.substr(at);
}

// The first `count` characters of the (valid UTF-8) text.
std::string_view first_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    // The call moves `at` past one character. The result is a view into the caller's text and
    // lives no longer than that text.
    for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) next_utf8_scalar(text, at);
    return text.substr(0, at);
}

// Reports the exit in two steps: the result at once, the wake-up after a delay. The reader
// normally stops when the terminal closes; the wake-up covers a terminal that stays open after the
// tool has gone, for instance because a child of the tool still holds it.
void wait_login_exit(std::shared_ptr<platform::PtyChild> child, std::promise<bool> result,
                     platform::UniqueFd close_event)
{
    bool success = child->wait() == 0;
    // Set before the sleep, so a reader that has already seen the terminal close gets the result
    // without waiting out the delay.
    result.set_value(success);
    std::this_thread::sleep_for(signin::timing().close_delay);
    // An eventfd takes writes of eight bytes. Nobody reads the counter back, so the descriptor
    // stays readable for the reader's poll.
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(close_event.get(), &one, sizeof one);
}

// Runs on its own thread for the life of one tool: collects output, moves the record to the phase
// each prompt asks for, and after the terminal closes records success or failure. It owns the
// claim and clears it as its last act.
void read_login_terminal(std::shared_ptr<AuthShared> shared, std::uint64_t session, platform::UniqueFd master,
                         platform::UniqueFd close_event, std::future<bool> exit_result,
                         std::shared_ptr<std::atomic<bool>> claim)
{
    // The window holds the latest output and is searched for prompts; the capture holds the first
    // output since the last prompt and becomes the diagnostics.
    std::string window;
    std::string capture;
    char buffer[read_size];
    bool draining = false;
    while (true) {
        ssize_t got;
        if (draining) {
            // The descriptor no longer blocks here, so an empty terminal gives an error and ends
            // the loop, just as a closed one does.
            got = ::read(master.get(), buffer, sizeof buffer);
            if (got <= 0) break;
        } else {
            pollfd watched[2] = {{master.get(), POLLIN, 0}, {close_event.get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Output goes first: with both descriptors ready the terminal is read, and draining
            // starts once it has nothing pending.
            if (watched[1].revents != 0 && watched[0].revents == 0) {
                // The tool has been gone a while: read what is left, then stop.
                ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
                draining = true;
                continue;
            }
            got = ::read(master.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // Zero or an error means the terminal's other side is closed; on Linux a master then
            // reports EIO.
            if (got <= 0) break;
        }
        std::string_view raw(buffer, static_cast<std::size_t>(got));
        std::string chunk = to_valid_utf8(raw);
        // This is the terminal query for the cursor position. A program that sends it may wait for
        // the answer, so it is told row 1, column 1. The lock is needed because a cancel can drop
        // the input at any moment.
        if (chunk.find("\x1b[6n") != std::string::npos) {
            std::lock_guard lock(shared->lock);
            if (shared->record.input) (void)platform::write_all(shared->record.input->get(), "\x1b[1;1R");
        }
        window += chunk;
        if (capture.size() < capture_limit) capture += first_characters(chunk, capture_limit - capture.size());
        // Text that has grown past 8192 bytes is cut to its last 4096 characters, so a prompt that
        // arrives in pieces is still found whole.
        if (window.size() > window_limit) window = last_characters(window, window_keep);

        std::string cleaned = clean_terminal_text(window);
        if (asks_keychain_passphrase(cleaned)) {
            // No Secret Service on this desktop: the tool would keep the sign-in in a file behind a
            // passphrase we never supply. End it before anything is typed.
            std::lock_guard lock(shared->lock);
            SessionRecord& record = shared->record;
            // A session that was cancelled or timed out in the meantime keeps the phase it ended
            // with.
            if (record.session_id == session && is_active_phase(record.phase)) {
                end_tool(record);
                record.phase = "error";
                record.message = message_keychain_failed();
                record.reason = "keychain_failed";
                record.diagnostics = mask_tool_output(clean_terminal_text(capture));
            }
            // Keeps reading rather than returning: the killed tool's terminal closes soon, and the
            // code after the loop must still clear the claim.
            continue;
        }
        if (auto prompt = detect_login_prompt(cleaned)) {
            std::lock_guard lock(shared->lock);
            SessionRecord& record = shared->record;
            // A tool that prompts for the Apple ID speaks our command lines: no need to ask again.
            if (*prompt == "email" && record.dialect == signin::Dialect::Ours)
                signin::remember_dialect(record.tool, signin::Dialect::Ours);
            if (record.session_id == session && is_active_phase(record.phase)) {
                record.phase = *prompt;
                record.message = phase_message(*prompt);
                // A second code prompt after a submitted code means it was turned down. The first
                // prompt finds code_submitted false and gives no reason; sending a code sets it,
                // so the next prompt gives "code_wrong". The flag is then cleared for the next
                // try.
                if (*prompt == "code")
                    record.reason = record.code_submitted ? std::optional<std::string>("code_wrong") : std::nullopt;
                else
                    record.reason.reset();
                record.code_submitted = false;
            }
            // Without this the same prompt would be found again with the next chunk and undo the
            // "waiting" phase. It also leaves just the output since the last prompt for judging a
            // failure.
            window.clear();
            capture.clear();
        }
    }
    master.reset();

    bool success = false;
    try {
        // Blocks until the exit waiter has the result. A promise dropped without a value counts as
        // a failed sign-in.
        success = exit_result.get();
    } catch (const std::future_error&) {
        success = false;
    }
    std::string message;
    std::optional<std::string> reason;
    std::string cleaned_window = clean_terminal_text(window);
    std::string tool;
    signin::Dialect dialect;
    {
        // Copied so that the learning below runs without the lock, which the page's status calls
        // need too.
        std::lock_guard lock(shared->lock);
        tool = shared->record.tool.string();
        dialect = shared->record.dialect;
    }
    if (!success) {
        // The tool rejected the command line itself, so this is no failed sign-in. If it is learnt
        // as the public one, the user is told the start failed and a new try uses the other form;
        // otherwise the tool is reported as unsuitable. Both leave the reason empty.
        if (signin::is_refused_command_line(cleaned_window) && dialect == signin::Dialect::Ours) {
            // Learnt as the public tool, the next sign-in speaks its command lines.
            message = signin::learn_after_refusal(tool) == signin::Dialect::Public
                          ? message_start_failed
                          : unsuitable_ipatool(refused_sign_in).message;
        } else {
            message = classify_login_failure(cleaned_window);
            reason = login_failure_code(message);
        }
    } else {
        catalog::forget_resolved_catalog();
    }
    {
        std::lock_guard lock(shared->lock);
        SessionRecord& record = shared->record;
        // After a cancel, a timeout or the passphrase case the phase is already final, and the
        // killed tool's exit must not replace it with a general failure.
        if (record.session_id == session && is_active_phase(record.phase)) {
            if (success) {
                record.phase = "success";
                record.message = message_success;
                record.reason.reset();
                record.diagnostics.clear();
            } else {
                record.phase = "error";
                record.message = message;
                record.reason = reason;
                record.diagnostics = mask_tool_output(clean_terminal_text(capture));
            }
            record.input.reset();
            record.killer.reset();
        }
    }
    // Comes after the record is final: apple_login_begin refuses while the claim is set, and
    // apple_login_cancel waits for it to clear.
    claim->store(false);
}

// Needs no stopping: it leaves by itself at the first tick that finds another session or an ended
// phase.
void watch_login_timeout(std::shared_ptr<AuthShared> shared, std::uint64_t session)
{
    std::string last_phase;
    unsigned count = 0;
    while (true) {
        std::this_thread::sleep_for(signin::timing().second);
        std::lock_guard lock(shared->lock);
        SessionRecord& record = shared->record;
        if (record.session_id != session || !is_active_phase(record.phase)) return;
        // Each step has its own allowance, so a change of phase starts the count again.
        if (record.phase != last_phase) {
            last_phase = record.phase;
            count = 0;
        }
        ++count;
        // The tick after the limit ends the session: the 600th in "code", the 180th in "waiting",
        // the 1800th in the other steps. The first tick of a phase counts as 1, and 600 is the
        // first count above 599.
        unsigned limit = record.phase == "code" ? 599 : record.phase == "waiting" ? 179 : 1799;
        if (count <= limit) continue;
        end_tool(record);
        // Must be chosen before the next line overwrites the phase that ran out.
        record.reason = record.phase == "waiting" ? "apple_no_answer" : "login_timeout";
        record.phase = "error";
        record.message = message_timeout;
        return;
    }
}

enum class StartFailure { Terminal, Start, Reader, Writer };

// Starts the tool on a new terminal and the session's reader and exit waiter; the record must be
// locked by the caller. On success the claim belongs to the reader.
std::expected<void, StartFailure> launch_tool(const std::shared_ptr<AuthShared>& shared, SessionRecord& record,
                                              std::uint64_t session, const std::vector<std::string>& args,
                                              std::shared_ptr<std::atomic<bool>> claim)
{
    // The two variables ask the tool for plain, uncoloured output, which leaves fewer escape
    // sequences around the prompts.
    auto started = platform::start_in_pty(record.tool, args, {{"TERM", "dumb"}, {"NO_COLOR", "1"}}, 24, 120);
    if (!started)
        return std::unexpected(started.error().stage == platform::PtyStartError::Stage::Terminal
                                   ? StartFailure::Terminal
                                   : StartFailure::Start);
    auto child = started->child;
    auto abandon = [&](StartFailure failure) {
        child->kill();
        // Reaped here: nothing else will wait for it.
        child->wait();
        return std::unexpected(failure);
    };
    // Each thread gets a descriptor of its own for the wake-up and closes it when done, so neither
    // can close it under the other.
    platform::UniqueFd close_event(::eventfd(0, EFD_CLOEXEC));
    if (!close_event) return abandon(StartFailure::Reader);
    auto notify = platform::duplicate(close_event.get());
    if (!notify) return abandon(StartFailure::Reader);
    // The record writes through a duplicate, so end_tool can drop the input while the reader is
    // still polling the original.
    auto writer = platform::duplicate(started->master.get());
    if (!writer) return abandon(StartFailure::Writer);

    // The record is changed after the last failure return, so a failed launch leaves its input and
    // killer as they were.
    record.input = std::move(*writer);
    record.killer = child;

    std::promise<bool> result;
    std::future<bool> exit_result = result.get_future();
    std::thread(wait_login_exit, child, std::move(result), std::move(*notify)).detach();
    // The reader may have output at once, but its first look at the record waits for the caller's
    // lock. By then the caller has stored the session number and phase it compares.
    std::thread(read_login_terminal, shared, session, std::move(started->master), std::move(close_event),
                std::move(exit_result), std::move(claim))
        .detach();
    return {};
}

const char* start_failure_text(StartFailure failure)
{
    switch (failure) {
    case StartFailure::Terminal:
        return "Не удалось подготовить защищённый ввод.";
    case StartFailure::Start:
        return message_start_failed;
    case StartFailure::Reader:
        return "Не удалось открыть канал авторизации.";
    case StartFailure::Writer:
        return "Не удалось открыть канал ввода.";
    }
    return message_start_failed;
}

} // namespace

// The phases in which a session is still running. A new running phase must be added here, or the
// timeout watcher leaves, the reader stops updating the record and a second sign-in could be tried
// over it.
bool is_active_phase(std::string_view phase)
{
    return phase == "starting" || phase == "email" || phase == "password" || phase == "code" || phase == "waiting";
}

// Answers "busy" unless no sign-in, transfer, download or installation is running. The session
// lock is held throughout, so the new threads cannot see a half-filled record.
std::expected<records::LoginStatus, CommandError> apple_login_begin(AuthControl& control,
                                                                    downloads::DownloadControl& downloads)
{
    const auto& shared = control.shared();
    std::lock_guard lock(shared->lock);
    SessionRecord& record = shared->record;
    if (is_active_phase(record.phase)) return std::unexpected(error("auth_busy", "Вход уже выполняется."));
    auto tool = find_tool("ipatool");
    if (!tool) return std::unexpected(missing_ipatool(refused_sign_in));
    {
        // Taken inside the session lock; code that needs both must keep this order to avoid a
        // deadlock.
        std::lock_guard state(downloads.state_lock);
        if (downloads.operation_running->load() || downloads.installation_running.load() ||
            downloads.transfer_active.load())
            return std::unexpected(error("busy", "Дождитесь завершения переноса."));
        if (!downloads.claim_operation())
            return std::unexpected(error("busy", "Дождитесь завершения скачивания или установки."));
    }
    // From here each way out must clear the claim or hand it on: to the record while the public
    // tool waits for its Apple ID, or to the reader once a tool runs.
    auto claim = downloads.operation_running;
    signin::Dialect dialect = signin::dialect_for_start(*tool);
    // Stored by begin_record, so a launch that fails leaves the old number in place. Threads of an
    // earlier session notice the new number and leave the record alone.
    const std::uint64_t session = record.session_id + 1;

    auto begin_record = [&](std::string phase, std::string message) {
        record.session_id = session;
        record.code_submitted = false;
        record.message = std::move(message);
        record.phase = std::move(phase);
        record.reason.reset();
        record.diagnostics.clear();
        record.dialect = dialect;
        record.tool = *tool;
    };

    // Reported as a session that has already ended in "error", not as a command error; no thread
    // is started for it.
    if (dialect == signin::Dialect::Neither) {
        claim->store(false);
        begin_record("error", unsuitable_ipatool(refused_sign_in).message);
        record.input.reset();
        record.killer.reset();
        return status_of(record);
    }
    // No tool runs yet: the "email" phase is shown from here, and the tool starts when
    // apple_login_input receives the address. The timeout watcher covers the wait and frees the
    // claim if nothing comes.
    if (dialect == signin::Dialect::Public) {
        begin_record("email", phase_message("email"));
        record.input.reset();
        // Must be empty: apple_login_input takes a missing killer as the sign that the tool is
        // still to be started, and end_tool leaves the old one behind.
        record.killer.reset();
        record.waiting_claim = claim;
        std::thread(watch_login_timeout, shared, session).detach();
        return status_of(record);
    }

    // launch_tool takes the program from the record, so the record is set first and put back if
    // the launch fails.
    signin::Dialect kept_dialect = record.dialect;
    std::filesystem::path kept_tool = record.tool;
    record.dialect = dialect;
    record.tool = *tool;
    if (auto launched = launch_tool(shared, record, session, {"auth", "login"}, claim); !launched) {
        record.dialect = kept_dialect;
        record.tool = kept_tool;
        claim->store(false);
        return std::unexpected(error("auth_start", start_failure_text(launched.error())));
    }
    begin_record("starting", message_starting);
    records::LoginStatus status = status_of(record);
    std::thread(watch_login_timeout, shared, session).detach();
    return status;
}

// Checks one typed value against the current step and passes it to the tool, then shows "waiting"
// until the reader finds the next prompt or the tool ends.
std::expected<void, CommandError> apple_login_input(AuthControl& control, std::uint64_t session_id, std::string& value,
                                                    login_prepare::PrepareControl& prepare)
{
    // Overwrites the caller's own string with zeros on every return, refusals included; its length
    // stays the same.
    struct Wipe {
        std::string& text;
        ~Wipe() { explicit_bzero(text.data(), text.size()); }
    } wipe_value{value};

    const auto& shared = control.shared();
    std::lock_guard lock(shared->lock);
    SessionRecord& record = shared->record;
    // The phase stays "password", so the same step can be tried again when the files are ready.
    if (record.phase == "password" && !prepare.is_ready())
        return std::unexpected(error("login_prepare", "Файлы для входа ещё готовятся."));
    if (session_id != record.session_id || !acceptable_login_input(record.phase, value))
        return std::unexpected(error("auth_input", "Проверьте введённые данные и текущий шаг входа."));

    // The missing killer tells this first address from a later "email" prompt by a running tool,
    // which is answered through the terminal below.
    if (record.dialect == signin::Dialect::Public && record.phase == "email" && !record.killer) {
        // The public tool takes the Apple ID on its command line; the page still sees our phases.
        auto claim = std::move(record.waiting_claim);
        record.waiting_claim.reset();
        if (auto launched = launch_tool(shared, record, record.session_id, {"auth", "login", "--email", value}, claim);
            !launched) {
            // launch_tool was given a copy of the pointer, so the claim can still be cleared here.
            // The session ends as "error", and the address has to be given in a new one.
            claim->store(false);
            record.phase = "error";
            record.message = message_start_failed;
            record.reason.reset();
            return std::unexpected(error("auth_start", message_start_failed));
        }
        record.code_submitted = false;
        record.phase = "waiting";
        record.message = message_waiting;
        record.reason.reset();
        return {};
    }

    if (!record.input) return std::unexpected(error("auth_closed", "Окно входа уже закрыто."));
    if (record.phase == "password") {
        // The terminal was made without echo; a tool that turned it on must not get the password
        // back on its output, where the diagnostics would keep it.
        if (auto quiet = platform::ensure_no_echo(record.input->get()); !quiet)
            return std::unexpected(error("auth_input", "Не удалось передать данные. Начните вход заново."));
    }
    std::string line;
    // Room for the value and the return character up front: a reallocation would leave a copy of
    // the password in freed memory that the wipe below misses.
    line.reserve(value.size() + 1);
    // A carriage return is what the Enter key sends on a terminal.
    line.append(value).push_back('\r');
    auto written = platform::write_all(record.input->get(), line);
    // Wiped before the result is looked at, so a failed write leaves no copy either.
    explicit_bzero(line.data(), line.size());
    if (!written) return std::unexpected(error("auth_input", "Не удалось передать данные. Начните вход заново."));
    // Read before the phase changes on the next line; the reader uses it to tell a repeated code
    // prompt from the first.
    record.code_submitted = record.phase == "code";
    record.phase = "waiting";
    record.message = message_waiting;
    record.reason.reset();
    return {};
}

records::LoginStatus apple_login_status(AuthControl& control)
{
    std::lock_guard lock(control.shared()->lock);
    return status_of(control.shared()->record);
}

// Gives the masked output of a failed session, and an empty text in other phases. It can be empty
// after an error too: a timeout or a failed start stores none.
std::string apple_login_diagnostics(AuthControl& control)
{
    std::lock_guard lock(control.shared()->lock);
    const SessionRecord& record = control.shared()->record;
    return record.phase == "error" ? record.diagnostics : std::string();
}

std::expected<void, CommandError> apple_login_cancel(AuthControl& control, downloads::DownloadControl& downloads,
                                                     std::uint64_t session_id)
{
    {
        std::lock_guard lock(control.shared()->lock);
        SessionRecord& record = control.shared()->record;
        // A stale number or a session that has already ended counts as success, so repeating a
        // cancel does no harm.
        if (record.session_id != session_id || !is_active_phase(record.phase)) return {};
        end_tool(record);
        // Set under the same lock as the kill, so the reader finds an ended phase and does not
        // report the kill as a failed sign-in.
        record.phase = "cancelled";
        record.message = message_cancelled;
    }
    // The session lock is released by now: the reader needs it to finish and clear the claim this
    // loop waits for.
    const auto values = signin::timing();
    for (int check = 0; check < values.cancel_checks; ++check) {
        if (!downloads.operation_running->load()) return {};
        std::this_thread::sleep_for(values.cancel_gap);
    }
    // One more look, since the claim may have cleared during the last sleep.
    if (!downloads.operation_running->load()) return {};
    return std::unexpected(error("auth_cancel", "Вход ещё останавливается. Повторите попытку через несколько секунд."));
}

} // namespace quindal::auth
