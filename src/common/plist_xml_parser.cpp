/*
 * Implements expat's allocator, parser reuse and byte encoding map. A lease makes its parser with
 * the allocator functions, so each block expat asks for is charged to the budget current on the
 * thread and credited to it when freed. The current budget, the count of readings and the kept
 * parser are thread-local, so nothing here takes a lock.
 */
#include "common/plist_xml_parser.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/plist_xml_cleaner.hpp"
#include "platform/random.hpp"

namespace quindal::plist::detail {

const XML_Memory_Handling_Suite* ExpatBudget::suite()
{
    static const XML_Memory_Handling_Suite functions{&ExpatBudget::allocate, &ExpatBudget::reallocate,
                                                     &ExpatBudget::release};
    return &functions;
}

struct ExpatBudget::Header {
    std::size_t size;
    std::uint64_t reading; // 0: charged to no budget
};

// The header fills the one max_align_t before the pointer expat holds, which leaves that pointer
// aligned as malloc aligned the block.
ExpatBudget::Header* ExpatBudget::header_of(void* pointer)
{
    static_assert(sizeof(Header) <= sizeof(std::max_align_t));
    return reinterpret_cast<Header*>(static_cast<std::max_align_t*>(pointer) - 1);
}

// Charges `more` bytes to the current budget, or refuses them.
bool ExpatBudget::charge(std::size_t more)
{
    ExpatBudget* budget = current();
    if (budget == nullptr) return true;
    if (more > budget->m_left) {
        budget->m_refused = true;
        return false;
    }
    budget->m_left -= more;
    return true;
}

// Reading numbers start at 1, so a block marked 0 matches no budget. One charged by an outer
// budget is not credited while an inner one is current.
void ExpatBudget::credit(const Header& header)
{
    ExpatBudget* budget = current();
    if (budget != nullptr && header.reading == budget->m_reading) budget->m_left += header.size;
}

std::uint64_t ExpatBudget::charged_to()
{
    return current() != nullptr ? current()->m_reading : 0;
}

void* XMLCALL ExpatBudget::allocate(std::size_t size)
{
    if (!charge(size)) return nullptr;
    auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) {
        credit(Header{size, charged_to()});
        return nullptr;
    }
    new (block) Header{size, charged_to()};
    return block + 1;
}

void* XMLCALL ExpatBudget::reallocate(void* pointer, std::size_t size)
{
    if (pointer == nullptr) return allocate(size);
    // Copied before realloc, which may free the block the header lies in.
    const Header old = *header_of(pointer);
    // The new block is charged whole and the old one credited, as if moved.
    if (!charge(size)) return nullptr;
    // The whole new size must fit in what is left: growing 100 bytes to 150 with 120 left is
    // refused, though only 50 more are needed. On failure the old block stays valid and charged.
    void* block = std::realloc(header_of(pointer), size + sizeof(std::max_align_t));
    if (block == nullptr) {
        credit(Header{size, charged_to()});
        return nullptr;
    }
    credit(old);
    new (block) Header{size, charged_to()};
    return static_cast<std::max_align_t*>(block) + 1;
}

void XMLCALL ExpatBudget::release(void* pointer)
{
    if (pointer == nullptr) return;
    credit(*header_of(pointer));
    std::free(header_of(pointer));
}

ExpatBudget*& ExpatBudget::current()
{
    thread_local ExpatBudget* budget = nullptr;
    return budget;
}

std::uint64_t& ExpatBudget::readings()
{
    thread_local std::uint64_t count = 0;
    return count;
}

struct ParserLease::Kept {
    XML_Parser parser = nullptr;
    bool busy = false;
    unsigned long salt = 0;
    ~Kept()
    {
        if (parser != nullptr) XML_ParserFree(parser);
    }
};

ParserLease::Kept& ParserLease::kept_parser()
{
    thread_local Kept kept;
    return kept;
}

// A lease made while the kept parser is lent out gets a parser of its own, however small its list.
ParserLease::ParserLease(std::size_t input_size, const char* encoding)
{
    Kept& kept = kept_parser();
    if (input_size <= kept_parser_input_limit && !kept.busy) {
        if (kept.parser != nullptr && !XML_ParserReset(kept.parser, encoding)) {
            XML_ParserFree(kept.parser);
            kept.parser = nullptr;
        }
        if (kept.parser == nullptr) kept.parser = XML_ParserCreate_MM(encoding, ExpatBudget::suite(), nullptr);
        m_parser = kept.parser;
        m_borrowed = m_parser != nullptr;
        // Set only when there is a parser, so a failed creation leaves the next lease free to try
        // again.
        kept.busy = m_borrowed;
    } else {
        m_parser = XML_ParserCreate_MM(encoding, ExpatBudget::suite(), nullptr);
    }
    if (m_parser == nullptr) return;
    // Zero means not drawn yet, so a failed draw is tried again by the next lease.
    if (kept.salt == 0) {
        std::uint8_t bytes[sizeof(unsigned long)] = {};
        if (platform::random_bytes(bytes)) std::memcpy(&kept.salt, bytes, sizeof bytes);
    }
    // With no salt set (the kernel gave no bytes, or gave zeros), expat draws its own.
    if (kept.salt != 0) XML_SetHashSalt(m_parser, kept.salt);
}

ParserLease::~ParserLease()
{
    if (m_borrowed)
        kept_parser().busy = false;
    else if (m_parser != nullptr)
        XML_ParserFree(m_parser);
}

int XMLCALL byte_encoding(void*, const XML_Char* name, XML_Encoding* info)
{
    if (std::strcmp(name, byte_encoding_name) != 0) return XML_STATUS_ERROR;
    // Byte 0x41 maps to itself, 0x01 to U+E001 and 0xC3 to U+E0C3. No entry is negative, so expat
    // refuses no byte and needs no convert function for longer sequences.
    for (unsigned byte = 0; byte < 256; ++byte)
        info->map[byte] = static_cast<int>(stands_for_itself(byte) ? byte : byte_stand_in_base + byte);
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

} // namespace quindal::plist::detail
