// The page's side of the shell: calls to the backend, event listeners and
// per-call channels. The shell injects it into the application's own top
// document before any of the page's scripts run, as
// `(<this function>)(init)`; `init.token` is the shell's proof that a call
// comes from this script and `init.os` describes the operating system.
(function (init) {
  'use strict';
  if (window.__VELK__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velk;
  if (!handler) return;
  // Taken now, before page scripts could replace them.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
  const token = init.token;

  const callbacks = new Map();
  const channels = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, once ? (value) => { callbacks.delete(id); callback(value); } : callback);
    return id;
  }

  function invoke(cmd, args, options) {
    let message;
    try {
      message = stringify({ t: token, c: cmd, a: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    // The shell answers this script's calls on the reply's error route (a
    // refusal comes as a reply value): either way the text is the answer,
    // {"ok": value} or {"err": "text"}. A rejection that is no answer is a
    // failure of the crossing itself.
    return post(message).then(settle, (error) => {
      const text = error !== null && typeof error === 'object' ? error.message : undefined;
      let answer;
      try {
        answer = typeof text === 'string' ? parse(text) : undefined;
      } catch (_) {}
      if (answer === null || typeof answer !== 'object' || !(hasOwn(answer, 'ok') || hasOwn(answer, 'err'))) {
        throw String(error && error.message ? error.message : error);
      }
      return settle(answer);
    });
  }

  function settle(answer) {
    if (typeof answer === 'string') answer = parse(answer);
    if (hasOwn(answer, 'err')) throw answer.err;
    return answer.ok;
  }

  // Messages numbered from 0 reach onmessage in number order; early arrivals
  // wait for the gap to fill. The end marker carries the number after the
  // last message: once that many were delivered the channel lets go.
  class Channel {
    #id;
    #next = 0;
    #held = new Map();
    #end = -1;

    constructor(onmessage) {
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.#id = nextCallback++;
      channels.set(this.#id, this);
    }

    get id() { return this.#id; }

    toJSON() { return { __velkChannel: this.#id }; }

    _receive(item) {
      if (item.end) {
        this.#end = item.i;
      } else if (item.i >= this.#next) {
        this.#held.set(item.i, item.m);
      }
      while (this.#held.has(this.#next)) {
        const message = this.#held.get(this.#next);
        this.#held.delete(this.#next);
        this.#next += 1;
        try { this.onmessage(message); } catch (error) { console.error(error); }
      }
      if (this.#end >= 0 && this.#next >= this.#end) channels.delete(this.#id);
    }
  }

  async function listen(event, handler) {
    const id = transformCallback(handler);
    try {
      await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    } catch (error) {
      callbacks.delete(id);
      throw error;
    }
    return () => {
      callbacks.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).then(() => {}, () => {});
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  // Batches from the shell: events for listeners and channel messages, in
  // the order the backend sent them.
  function receive(batch) {
    for (const item of batch) {
      if (item.c !== undefined) {
        const channel = channels.get(item.c);
        if (channel) channel._receive(item);
        continue;
      }
      for (const id of item.l) {
        const callback = callbacks.get(id);
        if (!callback) continue;
        try {
          callback({ event: item.e, id, payload: item.p });
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  Object.defineProperty(window, '__VELK__', {
    value: Object.freeze({
      invoke, listen, emit, Channel, transformCallback,
      os: Object.freeze(init.os),
      _recv: receive,
      _channelCount: () => channels.size,
    }),
    writable: false,
    configurable: false,
  });
})
