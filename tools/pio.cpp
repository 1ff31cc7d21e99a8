// SPDX-License-Identifier: Apache-2.0
// vyk-jtag pio: the two ports of a parallel I/O node.
#include <memory>
#include <vector>

#include "activity.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "numbers.hpp"
#include "output.hpp"
#include "selected_node.hpp"
#include "status.hpp"

namespace vyk_tool {
namespace {

// Bounds both the values accepted on the command line and the scan length accepted from a node.
constexpr size_t max_port_bits = 2047;

// One set of options serves the three subcommands: only write fills value, and only status and
// read offer json.
struct PioOptions {
    NodeOptions node;
    std::string value;
    bool json = false;
};

// An open parallel I/O node with its port widths read.
struct Ports {
    // The order of these members matters: node refers into session, so session must be declared,
    // and thus constructed, first.
    SelectedNode session;
    jtag_node &node;
    int32_t outputs_width = 0, inputs_width = 0;

    explicit Ports(const PioOptions &o) : session(o.node, pio_type), node(session.node()) {
        check("jtag_pio_init", jtag_pio_init(&node));
        check("jtag_pio_status", jtag_pio_status(&node, &outputs_width, &inputs_width));
        // Checked before buffer() can be called: a negative length cast to size_t would ask for an
        // enormous allocation.
        if (node.data_length < 0 || node.data_length > int32_t(max_port_bits))
            throw Failure("the node reports a port of " + std::to_string(node.data_length) +
                          " bits");
    }
    // A buffer for one scan of the ports.
    std::vector<uint8_t> buffer() const {
        // The length is rounded up to whole bytes plus one spare, so 2047 bits give 257 bytes and
        // 0 bits still give one. The vector starts zeroed, which run_write relies on for the bits
        // above its value.
        return std::vector<uint8_t>((size_t(node.data_length) + 7) / 8 + 1);
    }
};

std::string port_lines(int32_t outputs_width, int32_t inputs_width, int32_t scan_length) {
    return "outputs width:  " + bits_text(outputs_width) + "\n" +
           "inputs width:   " + bits_text(inputs_width) + "\n" +
           "scan length:    " + bits_text(scan_length) + "\n";
}

void run_status(const PioOptions &o) {
    Activity doing("reading the port widths");
    Ports p(o);
    const std::string out = port_lines(p.outputs_width, p.inputs_width, p.node.data_length);
    // The session is closed before anything is printed, so an exception from close() leaves
    // standard output without data.
    p.session.close();
    if (!o.json) return write_data(out);
    write_json({{"outputs_width", p.outputs_width},
                {"inputs_width", p.inputs_width},
                {"scan_length", p.node.data_length}});
}

void run_read(const PioOptions &o) {
    Activity doing("reading the outputs");
    Ports p(o);
    std::vector<uint8_t> bits = p.buffer();
    check("jtag_pio_read_outputs", jtag_pio_read_outputs(&p.node, bits.data()));
    // As in run_status, closing comes before the output. The value is still at hand because bits
    // belongs to this function, not to the session.
    p.session.close();
    // A port of up to 2047 bits is no JSON number: the value stays text.
    const std::string value = format_hex_value(bits.data(), size_t(p.outputs_width));
    if (!o.json) return write_data(value + "\n");
    write_json({{"outputs", value}, {"outputs_width", p.outputs_width}});
}

void run_write(const PioOptions &o) {
    Activity doing("writing the inputs");
    // Parsed before the node is opened: a bad value is an argument error.
    const std::vector<uint8_t> value = parse_hex_value(o.value, max_port_bits);
    Ports p(o);
    // The inputs' real width is known only now that the node is open, so this is a second, tighter
    // check than the parser's. "0x1f" has 5 significant bits and is refused on 4-bit inputs, while
    // "0x00f" passes.
    if (significant_bits(value) > size_t(p.inputs_width))
        throw Failure("pio write: " + o.value + " does not fit in the " +
                      std::to_string(p.inputs_width) + "-bit inputs");
    std::vector<uint8_t> bits = p.buffer();
    // The parsed value is always 256 bytes long, while the buffer follows the node: an 8-bit scan
    // has 2. Copying the smaller count stays inside both.
    std::copy(value.begin(), value.begin() + std::min(value.size(), bits.size()), bits.begin());
    check("jtag_pio_write_inputs", jtag_pio_write_inputs(&p.node, bits.data()));
    p.session.close();
}

} // namespace

// Works on a node that the caller has opened and leaves it open. The text is appended to out,
// after whatever it already holds.
void describe_pio(jtag_node &node, std::string &out) {
    int32_t outputs_width = 0, inputs_width = 0;
    check("jtag_pio_init", jtag_pio_init(&node));
    check("jtag_pio_status", jtag_pio_status(&node, &outputs_width, &inputs_width));
    out += port_lines(outputs_width, inputs_width, node.data_length);
}

// Parsing runs nothing on a node: each callback only stores the chosen run in action, for the
// caller to start later. The callbacks hold action by reference, so it must outlive the parsing.
void add_pio_command(CLI::App &app, Action &action) {
    CLI::App *pio = app.add_subcommand(
        "pio", "The ports of a parallel I/O node: outputs (the design drives them, the host "
               "reads them) and inputs (the host writes them). Values are hexadecimal, up to "
               "2047 bits.");
    pio->require_subcommand(1);

    // The parser writes into these options after this function has returned. The shared pointer
    // captured by the callback, and then by the action, keeps them alive until the run is over.
    auto s = std::make_shared<PioOptions>();
    CLI::App *status = pio->add_subcommand("status", "Show the widths of the two ports");
    add_node_options(status, s->node, pio_type);
    add_json_flag(status, s->json);
    status->callback([s, &action] { action = [s] { run_status(*s); }; });

    auto r = std::make_shared<PioOptions>();
    CLI::App *read = pio->add_subcommand(
        "read", "Read the outputs: one hexadecimal value, as many digits as the port is wide");
    add_node_options(read, r->node, pio_type);
    add_json_flag(read, r->json);
    read->callback([r, &action] { action = [r] { run_read(*r); }; });

    auto w = std::make_shared<PioOptions>();
    CLI::App *write = pio->add_subcommand("write", "Write VALUE to the inputs");
    write
        ->add_option("VALUE", w->value,
                     "Hexadecimal value (0x optional, '_' between digits allowed)")
        ->required()
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // CLI11 takes a returned text as the error and an empty one as success, so the
                // parser's exception is turned into its message. The parsed bytes are dropped, and
                // run_write parses the text again.
                try {
                    parse_hex_value(text, max_port_bits);
                } catch (const std::invalid_argument &e) {
                    return e.what();
                }
                return "";
            },
            "HEX"));
    add_node_options(write, w->node, pio_type);
    write->callback([w, &action] { action = [w] { run_write(*w); }; });
}

} // namespace vyk_tool
