// A connection: its QUIC state (ngtcp2), the packets it writes and reads,
// its timer and its close, the handle and the streams on it.
#include <algorithm>

#include <boost/asio/post.hpp>

#include "platform/p2p/endpoint_state.hpp"

namespace mq::p2p {

namespace {

// What a peer may send at the start of a connection: the full windows, or
// while narrow the narrow ones.
struct Windows {
  std::uint64_t stream, connection, streams;
};

Windows initial_windows(const Limits& l, bool narrow) {
  Windows w{std::min<std::uint64_t>(1 << 20, l.stream_window), std::min<std::uint64_t>(4 << 20, l.connection_window),
            l.max_streams};
  if (narrow)
    w = {std::min(w.stream, l.narrow_window), std::min(w.connection, l.narrow_window),
         std::min<std::uint64_t>(w.streams, 1)};
  return w;
}

// ngtcp2 callbacks only change state and wake waiters: packets are written
// after the callback returns, never from inside one.
struct Cb {
  static Connection::State* C(void* ud) { return static_cast<Connection::State*>(ud); }
  static bool peer_initiated(Connection::State* c, std::int64_t sid) {
    return bool(sid & 1) != c->server;
  }
  static int stream_open(ngtcp2_conn* cn, std::int64_t sid, void* ud) {
    auto* c = C(ud);
    if (sid & 2) return 0;  // unidirectional streams are not used
    auto s = c->stream(sid);
    if (peer_initiated(c, sid)) {
      // A widened connection's later streams start at the narrow window
      // its transport parameters announced.
      if (c->widened) {
        const auto& l = c->ep->opts.limits;
        ngtcp2_conn_extend_max_stream_offset(cn, sid,
                                             initial_windows(l, false).stream - initial_windows(l, true).stream);
      }
      c->incoming.push_back(s);
      c->sig.notify();
    }
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn* cn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                              const std::uint8_t* d, std::size_t n, void* ud, void*) {
    auto* c = C(ud);
    if (sid & 2) {
      ngtcp2_conn_extend_max_stream_offset(cn, sid, n);
      ngtcp2_conn_extend_max_offset(cn, n);
      return 0;
    }
    auto s = c->stream(sid);
    if (s->read_stopped) {
      c->credit(*s, n);
    } else if (n) {
      // Credit is returned when the application reads: that bounds what a
      // peer can make us buffer.
      if (s->rx.empty() && s->reader_got < s->reader.size()) {
        std::size_t k = std::min(n, s->reader.size() - s->reader_got);
        std::memcpy(s->reader.data() + s->reader_got, d, k);
        s->reader_got += k;
        d += k;
        n -= k;
      }
      if (n) s->rx.append(d, n);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->sig.notify();
    return 0;
  }
  static int acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t n, void* ud,
                   void*) {
    auto it = C(ud)->streams.find(sid);
    if (it == C(ud)->streams.end()) return 0;
    auto& st = *it->second;
    st.tx_acked = std::max(st.tx_acked, off + n);
    while (!st.chunks.empty() &&
           st.chunks.front().offset + st.chunks.front().data.size() <= st.tx_acked)
      st.chunks.pop_front();
    st.sig.notify();
    return 0;
  }
  static int stream_close(ngtcp2_conn* cn, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud,
                          void*) {
    auto* c = C(ud);
    // A narrow connection's one stream stays its one stream until widened.
    if (!(sid & 2) && peer_initiated(c, sid)) {
      if (c->narrow)
        ++c->held_streams;
      else
        ngtcp2_conn_extend_max_streams_bidi(cn, 1);
    }
    auto it = c->streams.find(sid);
    if (it != c->streams.end()) {
      it->second->closed = true;
      it->second->sig.notify();
    }
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code,
                          void* ud, void*) {
    auto it = C(ud)->streams.find(sid);
    if (it != C(ud)->streams.end()) {
      it->second->rx_reset = code;
      it->second->sig.notify();
    }
    return 0;
  }
  static int stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    auto it = C(ud)->streams.find(sid);
    if (it != C(ud)->streams.end()) {
      it->second->write_stopped = code;
      it->second->sig.notify();
    }
    return 0;
  }
  static int extend_stream(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    auto it = C(ud)->streams.find(sid);
    if (it != C(ud)->streams.end()) it->second->blocked = false;
    return 0;
  }
  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    C(ud)->sig.notify();
    return 0;
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = C(ud);
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &p) == 0)
      c->alpn.assign(reinterpret_cast<const char*>(p.data), p.size);
    if (c->alpn.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    // With TLS 1.3 the client completes before the server has checked the
    // client's key; a dialler waits for confirmation instead.
    if (c->server) {
      c->established = true;
      auto& ep = *c->ep;
      if (ep.closing || ep.backlog.size() >= ep.opts.limits.accept_backlog) {
        // Nobody will take it: tell the peer instead of letting it idle out.
        asio::post(ep.ex(), [self = c->shared_from_this()] { self->close_app(0, "endpoint busy"); });
        return 0;
      }
      c->listed = true;
      ep.backlog.push_back(c->shared_from_this());
      ep.accept_sig.notify();
    }
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* c = C(ud);
    if (!c->server) {
      c->established = true;
      c->sig.notify();
    }
    return 0;
  }
  static void rand(std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, d, n);
  }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                     void* ud) {
    auto* c = C(ud);
    fresh_cid(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                     c->ep->reset_secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->ep->by_cid[std::string(reinterpret_cast<char*>(cid->data), cid->datalen)] =
        c->shared_from_this();
    return 0;
  }
  static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                             ngtcp2_path_validation_result res, void* ud) {
    auto* c = C(ud);
    if (c->migrating && res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS)
      logger()->debug("direct path to {} did not validate", c->peer.to_hex());
    c->migrating = false;
    return 0;
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    C(ud)->ep->by_cid.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    return 0;
  }
};

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = Cb::recv_stream_data;
  cb.acked_stream_data_offset = Cb::acked;
  cb.stream_open = Cb::stream_open;
  cb.stream_close = Cb::stream_close;
  cb.stream_reset = Cb::stream_reset;
  cb.stream_stop_sending = Cb::stop_sending;
  cb.extend_max_stream_data = Cb::extend_stream;
  cb.extend_max_local_streams_bidi = Cb::extend_streams;
  cb.handshake_completed = Cb::handshake_completed;
  cb.handshake_confirmed = Cb::handshake_confirmed;
  cb.rand = Cb::rand;
  cb.get_new_connection_id = Cb::new_cid;
  cb.remove_connection_id = Cb::remove_cid;
  cb.path_validation = Cb::path_validation;
  return cb;
}

}  // namespace

Status Connection::State::init(const ngtcp2_pkt_hd* hd, const std::vector<std::string>& alpns) {
  const auto& o = ep->opts;
  MQ_TRY(init_tls(alpns));
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(o.initial_rtt).count();
  s.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(o.dial_timeout).count();
  s.max_window = o.limits.connection_window;
  s.max_stream_window = o.limits.stream_window;
  large_packets = large_packets_path();
  if (large_packets) {
    s.no_pmtud = 1;
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = kLargePacket;
  }
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  const Windows full = initial_windows(o.limits, false);
  p.initial_max_stream_data_bidi_local = full.stream;
  p.initial_max_stream_data_bidi_remote = full.stream;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = full.connection;
  p.initial_max_streams_bidi = full.streams;
  p.initial_max_streams_uni = 0;
  // Every move to another path uses up a connection id of the peer's; a
  // few spare ones let a connection go direct, back and direct again
  // before the retired ones are replaced.
  p.active_connection_id_limit = 8;
  p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(o.idle_timeout).count();
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  fresh_cid(scid.data, kCidLen);
  auto path = path_to(remote);
  auto cb = make_callbacks(server);
  int rv;
  if (server) {
    p.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&conn, &hd->scid, &scid, &path, hd->version, &cb, &s, &p, nullptr,
                                this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                nullptr, this);
  }
  if (rv != 0) return err("quic connection: {}", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, std::chrono::duration_cast<std::chrono::nanoseconds>(o.keep_alive).count());
  auto self = shared_from_this();
  if (server) ep->by_cid[std::string(reinterpret_cast<const char*>(hd->dcid.data), hd->dcid.datalen)] = self;
  ep->by_cid[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] = self;
  ep->conns.insert(self);
  return ok();
}

void Connection::State::credit(std::uint64_t n) {
  if (narrow) {
    held_credit += n;
    return;
  }
  ngtcp2_conn_extend_max_offset(conn, n);
}

void Connection::State::credit(RecvStream::State& s, std::uint64_t n) {
  credit(n);
  if (narrow)
    s.held_credit += n;
  else
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
}

Status Connection::State::choose_windows(std::string_view chosen) {
  const auto& narrow_alpns = ep->opts.limits.narrow_alpns;
  if (!server || std::find(narrow_alpns.begin(), narrow_alpns.end(), chosen) == narrow_alpns.end()) return ok();
  const Windows w = initial_windows(ep->opts.limits, true);
  ngtcp2_transport_params p = *ngtcp2_conn_get_local_transport_params(conn);
  p.initial_max_stream_data_bidi_remote = w.stream;
  p.initial_max_data = w.connection;
  p.initial_max_streams_bidi = w.streams;
  if (int rv = ngtcp2_conn_set_local_transport_params(conn, &p); rv != 0)
    return err("narrow transport parameters: {}", ngtcp2_strerror(rv));
  narrow = true;
  return ok();
}

void Connection::State::widen() {
  if (!narrow || dead || closing) return;
  narrow = false;
  widened = true;
  const Windows full = initial_windows(ep->opts.limits, false), small = initial_windows(ep->opts.limits, true);
  for (auto& [sid, s] : streams) {
    // The peer's streams began at the narrow window, ours at the full one.
    std::uint64_t more = std::exchange(s->held_credit, 0);
    if (Cb::peer_initiated(this, sid)) more += full.stream - small.stream;
    if (more) ngtcp2_conn_extend_max_stream_offset(conn, sid, more);
  }
  ngtcp2_conn_extend_max_offset(conn, std::exchange(held_credit, 0) + full.connection - small.connection);
  ngtcp2_conn_extend_max_streams_bidi(conn, std::exchange(held_streams, 0) + full.streams - small.streams);
  flush();
}

void Connection::State::on_read(const std::uint8_t* p, std::size_t n, const udp::endpoint& from) {
  if (dead) return;
  if (closing) {
    // The peer has not seen our close yet (it may have been lost): repeat it.
    if (!close_pkt.empty() && ++close_repeats <= 8) {
      bool wb = false;
      ep->send(remote, close_pkt.data(), close_pkt.size(), wb);
    }
    return;
  }
  if (!relayed && from == remote) direct_heard = Clock::now();
  auto path = path_to(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, p, n, now_ts());
  if (rv == 0) {
    note_path();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    record_close(cc, true);
    enter_close_period();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    destroy();
    return;
  }
  fail(rv);
}

void Connection::State::record_close(const ngtcp2_connection_close_error& cc, bool by_peer) {
  if (close_info) return;
  CloseInfo ci;
  ci.by_peer = by_peer;
  ci.code = cc.error_code;
  ci.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  ci.kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                ? CloseInfo::Kind::Application
                : cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE
                      ? CloseInfo::Kind::IdleTimeout
                      : CloseInfo::Kind::Transport;
  close_info = std::move(ci);
  sig.notify();
  for (auto& [_, s] : streams) s->sig.notify();
}

void Connection::State::fail(int liberr) {
  ngtcp2_connection_close_error cc;
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn),
                                                                nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  record_close(cc, false);
  if (close_info && close_info->reason.empty()) close_info->reason = ngtcp2_strerror(liberr);
  send_close(cc);
}

void Connection::State::fail_with(CloseInfo info) {
  if (!close_info) close_info = std::move(info);
  sig.notify();
  destroy();
}

void Connection::State::close_app(std::uint64_t code, std::string reason) {
  if (dead || closing) return;
  close_reason = std::move(reason);
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(close_reason.data()), close_reason.size());
  record_close(cc, false);
  flush();  // data already queued goes out ahead of the close
  send_close(cc);
}

void Connection::State::send_close(const ngtcp2_connection_close_error& cc) {
  if (closing || dead) return;
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, sbuf.data(), packet_room(), &cc,
                                                now_ts());
    if (n > 0) {
      pending_pkt.clear();
      close_pkt.assign(sbuf.data(), sbuf.data() + n);
      send_pkt(endpoint_of(ps.path.remote), sbuf.data(), std::size_t(n));
    }
  }
  enter_close_period();
}

void Connection::State::enter_close_period() {
  closing = true;
  sig.notify();
  // Keep the state a while (3 PTO) so late packets meet a closed
  // connection, then drop it.
  timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->destroy();
  });
}

void Connection::State::destroy() {
  if (dead) return;
  dead = true;
  timer.cancel();
  if (!close_info) close_info = CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
  auto self = shared_from_this();
  for (auto it = ep->by_cid.begin(); it != ep->by_cid.end();)
    it = it->second == self ? ep->by_cid.erase(it) : std::next(it);
  ep->conns.erase(self);
  if (relay_path) ep->hold_route(*relay_path, -1);
  if (punch_nonce) ep->punches.erase(punch_nonce);
  path_sig.notify();
  std::erase(ep->backlog, self);
  for (auto& [_, s] : streams) s->sig.notify();
  streams.clear();
  incoming.clear();
  sig.notify();
  ep->conns_sig.notify();
}

// `to` is the path ngtcp2 wrote the packets for: while a new path is being
// validated, that is not always the current one. Sends `n` bytes of packets
// of `segment` bytes each (the last may be shorter); what the socket has no
// room for waits for it to drain.
bool Connection::State::send_pkt(const udp::endpoint& to, const std::uint8_t* p, std::size_t n,
                                 std::size_t segment) {
  bool would_block = false;
  std::size_t sent = ep->send(to, p, n, would_block, segment);
  if (!would_block) return true;
  pending_pkt.assign(p + sent, p + n);
  pending_segment = segment;
  pending_to = to;
  ep->sock.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->dead) return;
    auto pkt = std::move(self->pending_pkt);
    self->pending_pkt.clear();
    if (self->send_pkt(self->pending_to, pkt.data(), pkt.size(), self->pending_segment)) self->flush();
  });
  return false;
}

void Connection::State::flush() {
  if (dead || closing || !pending_pkt.empty()) return;
  ngtcp2_tstamp ts = now_ts();
  for (auto it = streams.begin(); it != streams.end();) {
    auto& st = *it->second;
    st.blocked = false;
    if (st.closed && !st.pending()) {
      it = streams.erase(it);
      continue;
    }
    ++it;
  }
  const std::size_t mtu = packet_room();
  std::size_t max_pkts = std::max<std::size_t>(
      1, ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t npkts = 0;
  // Packets are gathered in `sbuf` and leave in one send while they are of
  // one size; a shorter one ends the batch, a longer one starts the next.
  std::size_t batched = 0, segment = 0, in_batch = 0;
  udp::endpoint batch_to;
  auto send_batch = [&] {
    bool sent = batched == 0 || send_pkt(batch_to, sbuf.data(), batched, segment);
    batched = in_batch = 0;
    return sent;
  };
  bool blocked_socket = false;
  for (;;) {
    if (sbuf.size() - batched < mtu && !send_batch()) {
      blocked_socket = true;
      break;
    }
    RecvStream::State* st = nullptr;
    for (auto& [sid, s] : streams)
      if (s->pending() && !s->blocked && !s->write_stopped) {
        st = s.get();
        break;
      }
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      for (auto& c : st->chunks) {
        if (nvec == vec.size()) break;
        std::uint64_t cend = c.offset + c.data.size();
        if (cend <= st->tx_sent) continue;
        std::size_t skip = st->tx_sent > c.offset ? std::size_t(st->tx_sent - c.offset) : 0;
        vec[nvec++] = {c.data.data() + skip, c.data.size() - skip};
      }
      if (st->fin_pending) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, sbuf.data() + batched, mtu, &ndatalen,
                                            flags, sid, nvec ? vec.data() : nullptr, nvec, ts);
    auto account = [&] {
      if (!st || ndatalen < 0) return;
      st->tx_sent += std::uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end) st->fin_sent = true;
    };
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (st) st->blocked = true;
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          account();
          continue;
      }
      fail(int(nwrite));
      return;
    }
    account();
    if (nwrite == 0) break;
    auto size = std::size_t(nwrite);
    auto to = endpoint_of(ps.path.remote);
    if (in_batch > 0 && (size > segment || to != batch_to)) {
      // Longer than the batch's packets, or for another path: it starts a
      // batch of its own.
      std::size_t start = batched;
      if (!send_batch()) {
        blocked_socket = true;
        break;
      }
      std::memmove(sbuf.data(), sbuf.data() + start, size);
    }
    if (in_batch == 0) {
      segment = size;
      batch_to = to;
    }
    batched += size;
    ++in_batch;
    if ((size < segment || in_batch == kMaxBatchPackets) && !send_batch()) {
      blocked_socket = true;
      break;
    }
    if (++npkts >= max_pkts) {
      // Yield to the receive loop, then go on sending.
      if (!send_batch()) {
        blocked_socket = true;
        break;
      }
      asio::post(ep->ex(), [self = shared_from_this()] { self->flush(); });
      break;
    }
  }
  if (!blocked_socket) send_batch();
  // Pacing spaces packets for the queues of a network path. Behind a relay
  // path is a TCP connection, behind loopback the peer's socket buffer: they
  // need no spacing, and pacing would wait on a timer between packets.
  if (!large_packets || !large_packets_path()) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  note_path();
  arm_timer();
}

void Connection::State::arm_timer() {
  if (dead || closing) return;
  auto exp = ngtcp2_conn_get_expiry(conn);
  if (exp <= now_ts() + kSoonNs) {
    // Due already or within microseconds (an ACK delayed by a fraction of a
    // loopback round trip, a short pacing gap): a kernel timer costs more
    // than the wait and fires at once anyway. Run it after the work already
    // queued instead, which is often the packet that moves the deadline.
    if (!expiry_queued) {
      expiry_queued = true;
      asio::post(ep->ex(), [self = shared_from_this()] {
        self->expiry_queued = false;
        self->on_expiry();
      });
    }
    return;
  }
  // Nearly every packet moves the deadline, mostly later (the loss timer
  // follows the newest packet). Re-arming reprograms the kernel's timer and
  // costs a wake-up, so a pending wait is only replaced by an earlier one; a
  // wait that fires before the deadline just waits again for the real one.
  if (exp >= armed_expiry) return;
  armed_expiry = exp;
  timer.expires_at(Clock::time_point(std::chrono::nanoseconds(exp)));
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->armed_expiry = UINT64_MAX;
    self->on_expiry();
  });
}

void Connection::State::on_expiry() {
  if (dead || closing) return;
  auto now = now_ts();
  if (ngtcp2_conn_get_expiry(conn) > now) {
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail_with(CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail_with(CloseInfo{CloseInfo::Kind::Transport, false, 0, "handshake timed out"});
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

const std::string& Connection::alpn() const { return state_->alpn; }
const EndpointId& Connection::remote_id() const { return state_->peer; }
bool Connection::relayed() const { return state_->relayed; }

Task<bool> Connection::relayed_changed(bool seen) {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c, bool seen) -> Task<bool> {
    while (!c->dead && c->relayed == seen) co_await c->path_sig.wait();
    co_return c->relayed.load();
  }(state_, seen));
}

Task<PathOrigin> Connection::origin() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<PathOrigin> {
    PathOrigin origin;
    if (auto route = c->ep->route_peer.find(c->remote); route != c->ep->route_peer.end())
      origin.relay_url = c->ep->relays[route->second.peer.first]->url;
    else
      origin.address = c->remote.address();
    co_return origin;
  }(state_));
}

namespace {

Error conn_error(const Connection::State& c) {
  return Error(c.close_info ? c.close_info->to_string() : "connection closed");
}

BiStream make_bi(StreamPtr s) { return BiStream{SendStream{s}, RecvStream{s}, s->id}; }

}  // namespace

Task<Result<BiStream>> Connection::open_bi() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<Result<BiStream>> {
    for (;;) {
      if (c->dead || c->closing) co_return conn_error(*c).context("open_bi");
      std::int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
      if (rv == 0) co_return make_bi(c->stream(sid));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return err("open_bi: {}", ngtcp2_strerror(rv));
      co_await c->sig.wait();
    }
  }(state_));
}

Task<Result<BiStream>> Connection::accept_bi() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<Result<BiStream>> {
    for (;;) {
      if (!c->incoming.empty()) {
        auto s = c->incoming.front();
        c->incoming.pop_front();
        co_return make_bi(s);
      }
      if (c->dead || c->closing) co_return conn_error(*c);
      co_await c->sig.wait();
    }
  }(state_));
}

void Connection::widen() {
  asio::post(state_->ep->ex(), [c = state_] { c->widen(); });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->ep->ex(), [c = state_, code, r = std::string(reason)]() mutable {
    c->close_app(code, std::move(r));
  });
}

Task<CloseInfo> Connection::closed() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<CloseInfo> {
    // A closing connection carries nothing more: its close period only meets
    // late packets, and lasts three probe timeouts, which a handshake on a
    // slow or loaded path makes many seconds long. Nobody waits for that.
    while (!c->dead && !(c->closing && c->close_info)) co_await c->sig.wait();
    co_return *c->close_info;
  }(state_));
}

Task<Result<std::size_t>> RecvStream::read(std::span<std::byte> buf) {
  co_return co_await on(state_->conn->ep, [](StreamPtr s, std::span<std::byte> buf) -> Task<Result<std::size_t>> {
    auto& c = *s->conn;
    auto credit = [&](std::size_t n) {
      if (c.dead || c.closing) return;
      c.credit(*s, n);
      c.flush();
    };
    for (;;) {
      if (!s->rx.empty()) {
        std::size_t n = s->rx.take(buf);
        credit(n);
        co_return n;
      }
      if (s->rx_fin) co_return std::size_t(0);
      if (s->rx_reset) co_return err("stream reset by peer with code {}", *s->rx_reset);
      if (c.dead || c.closing) co_return conn_error(c);
      // One reader at a time fills its buffer as packets arrive, which
      // saves copying every byte through the stream's buffer.
      bool mine = !s->reader_waiting;
      if (mine) {
        s->reader_waiting = true;
        s->reader = buf;
        s->reader_got = 0;
      }
      co_await s->sig.wait();
      if (!mine) continue;
      std::size_t got = std::exchange(s->reader_got, 0);
      s->reader = {};
      s->reader_waiting = false;
      if (got) {
        credit(got);
        co_return got;
      }
    }
  }(state_, buf));
}

Task<Result<std::string>> RecvStream::read_to_end(std::size_t limit) {
  std::string out;
  std::array<std::byte, 16384> buf;
  for (;;) {
    MQ_CO_TRY_LET(auto r, co_await read(buf));
    std::size_t n = r;
    if (n == 0) co_return out;
    if (out.size() + n > limit) co_return err("stream longer than {} bytes", limit);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

void RecvStream::stop(std::uint64_t code) {
  asio::post(state_->conn->ep->ex(), [s = state_, code] {
    auto& c = *s->conn;
    if (c.dead || c.closing || s->read_stopped) return;
    s->read_stopped = true;
    // Data already buffered no longer counts against the peer's window.
    std::uint64_t n = s->rx.size();
    s->rx.clear();
    c.credit(n);
    ngtcp2_conn_shutdown_stream_read(c.conn, s->id, code);
    c.flush();
  });
}

Task<Status> SendStream::write(std::span<const std::byte> data) {
  // The bytes are copied here, on the caller's thread, so that the
  // endpoint's thread spends its time on packets; a piece at a time, so
  // that a large write holds at most one piece beyond the send buffer.
  const std::size_t piece = std::size_t(std::clamp<std::uint64_t>(
      state_->conn->ep->opts.limits.send_buffer, 1, kWritePiece));
  while (!data.empty()) {
    std::size_t k = std::min(piece, data.size());
    auto p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint8_t> bytes(p, p + k);
    data = data.subspan(k);
    auto queued = co_await on(state_->conn->ep, [](StreamPtr s, std::vector<std::uint8_t> bytes) -> Task<Status> {
      auto& c = *s->conn;
      const auto limit = c.ep->opts.limits.send_buffer;
      for (;;) {
        if (c.dead || c.closing) co_return conn_error(c);
        if (s->write_stopped) co_return err("stream stopped by peer with code {}", *s->write_stopped);
        if (s->fin_pending) co_return err("stream already finished");
        if (s->tx_end - s->tx_acked + bytes.size() <= limit || s->tx_end == s->tx_acked) break;
        co_await s->sig.wait();
      }
      std::uint64_t offset = s->tx_end;
      s->tx_end += bytes.size();
      s->chunks.push_back({std::move(bytes), offset});
      c.streams.try_emplace(s->id, s);
      c.flush();
      co_return ok();
    }(state_, std::move(bytes)));
    if (!queued) co_return queued;
  }
  co_return ok();
}

Task<Status> SendStream::finish() {
  co_return co_await on(state_->conn->ep, [](StreamPtr s) -> Task<Status> {
    auto& c = *s->conn;
    if (c.dead || c.closing) co_return conn_error(c);
    s->fin_pending = true;
    c.streams.try_emplace(s->id, s);
    c.flush();
    co_return ok();
  }(state_));
}

void SendStream::reset(std::uint64_t code) {
  asio::post(state_->conn->ep->ex(), [s = state_, code] {
    auto& c = *s->conn;
    if (c.dead || c.closing) return;
    s->chunks.clear();
    s->tx_end = s->tx_sent;
    s->fin_pending = s->fin_sent = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s->id, code);
    c.flush();
  });
}

}  // namespace mq::p2p
