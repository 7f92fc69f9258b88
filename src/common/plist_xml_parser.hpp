#pragma once
// The expat parser the XML plist reader reads with: lent from the thread's kept one for a small
// list, with what expat allocates held to a budget. Only the XML plist reader includes this. A
// lease and a budget belong to the thread that makes them, and neither may outlive it.
#include <expat.h>

#include <cstddef>
#include <cstdint>

namespace quindal::plist::detail {

// What expat may allocate on this thread beyond the slices it is handed, while a budget is set: an
// allocation past it fails, and expat ends the reading with its error for memory. Blocks carry
// their size and the reading that charged them, so that a kept parser freeing what an earlier
// reading made credits nothing to this one.
class ExpatBudget {
public:
    explicit ExpatBudget(std::size_t bytes) : m_left(bytes), m_reading(++readings()), m_outer(current())
    {
        current() = this;
    }
    ~ExpatBudget() { current() = m_outer; }
    ExpatBudget(const ExpatBudget&) = delete;
    ExpatBudget& operator=(const ExpatBudget&) = delete;

    bool exhausted() const { return m_refused; }

    // Within its life nothing is charged: the room for the slices, which the reading bounds itself.
    class Pause {
    public:
        Pause() : m_paused(current()) { current() = nullptr; }
        ~Pause() { current() = m_paused; }
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        ExpatBudget* m_paused;
    };

    // The allocator to make parsers with, which charges the budget set on the thread, if any.
    static const XML_Memory_Handling_Suite* suite();

private:
    struct Header;

    static Header* header_of(void* pointer);
    static bool charge(std::size_t more);
    static void credit(const Header& header);
    static std::uint64_t charged_to();
    static void* XMLCALL allocate(std::size_t size);
    static void* XMLCALL reallocate(void* pointer, std::size_t size);
    static void XMLCALL release(void* pointer);
    static ExpatBudget*& current();
    static std::uint64_t& readings();

    std::size_t m_left;
    std::uint64_t m_reading;
    ExpatBudget* m_outer;
    bool m_refused = false;
};

// No real list makes expat keep more than a few pages besides the slices it is handed; a list whose
// markup would make it keep more is refused.
inline constexpr std::size_t expat_allowance = 4 << 20;

// Making an expat parser costs a dozen allocations and a draw of random bytes for its hash salt,
// more than reading a small list: an app list's thousands of metadata lists are read one after
// another. So each thread keeps one parser for small lists and resets it between readings, with
// a salt drawn once for the thread. A large list gets a parser of its own, freed after it, so that
// no thread holds on to what a large list made expat keep.
inline constexpr std::size_t kept_parser_input_limit = 256 * 1024;

class ParserLease {
public:
    // A parser for a list of `input_size` bytes in `encoding`, whatever the list declares; get()
    // is null where expat could make none.
    ParserLease(std::size_t input_size, const char* encoding);
    ~ParserLease();
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;

    XML_Parser get() const { return m_parser; }

private:
    struct Kept;
    static Kept& kept_parser();

    XML_Parser m_parser = nullptr;
    bool m_borrowed = false; // m_parser is the thread's kept one: given back, not freed
};

// expat's handler for an encoding it does not know: the byte encoding of the cleaned reading
// (plist_xml_cleaner.hpp) by its name, and no other.
int XMLCALL byte_encoding(void*, const XML_Char* name, XML_Encoding* info);

} // namespace quindal::plist::detail
