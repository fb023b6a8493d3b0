#pragma once

#include "app/answer.hpp"
#include "app/args.hpp"
#include "model/connection_params.hpp"
#include "model/file_entry.hpp"
#include "model/json.hpp"
#include "model/protocol.hpp"
#include "model/window_state.hpp"
#include "store/sites.hpp"
#include "transfers/transfer_queue.hpp"

namespace tamsel {

// How the records that commands take and answer read on the bridge: their JSON forms and their
// argument decoders. A decoder's failure is the reason text of the bridge error.

template<>
struct ArgDecoder<Protocol> {
    static Decoded<Protocol> decode(Json const&);
};

void to_json(Json&, FileEntry const&);
// A listing's answer, written entry by entry into its text: the same JSON as the entries' values,
// without a tree of them in between.
[[nodiscard]] Answer listing_answer(std::vector<FileEntry> const&);
void to_json(Json&, TreeCount const&);

template<>
struct ArgDecoder<ConnectionParams> {
    static Decoded<ConnectionParams> decode(Json const&);
};

void to_json(Json&, Site const&);

template<>
struct ArgDecoder<Site> {
    static Decoded<Site> decode(Json const&);
};

void to_json(Json&, WindowState const&);

// An object with label, width, height and maximized (x and y may be absent or null), or an
// array of the six values in order.
template<>
struct ArgDecoder<WindowState> {
    static Decoded<WindowState> decode(Json const&);
};

template<>
struct ArgDecoder<TransferKind> {
    static Decoded<TransferKind> decode(Json const&);
};

}
