// The page API, injected at document start into the top frame of our own pages.
// The invoke key lives only in this closure; the channel refuses calls without it.
(function (config) {
  'use strict';
  if (window.__NEMBROSA__) return;

  const fetchImpl = window.fetch.bind(window);
  const KEY = config.key;
  const LABEL = config.label;
  const listeners = new Map(); // event name -> Map(id -> handler)
  const channels = new Map();
  let nextChannelId = 1;

  function replacer(_key, value) {
    if (value instanceof Channel) return '__CHANNEL__:' + value.id;
    return value;
  }

  async function invoke(cmd, args = {}, options = {}) {
    let body;
    let type;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      type = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args, replacer);
      type = 'application/json';
    }
    const headers = Object.assign({}, options.headers || {}, {
      'Content-Type': type,
      'Nembrosa-Invoke-Key': KEY,
    });
    let response;
    try {
      response = await fetchImpl('ipc://localhost/' + encodeURIComponent(cmd), {
        method: 'POST',
        body,
        headers,
      });
    } catch (e) {
      throw 'the command channel failed: ' + e;
    }
    const contentType = response.headers.get('Content-Type') || '';
    let value;
    if (contentType.startsWith('application/octet-stream')) {
      value = new Uint8Array(await response.arrayBuffer());
    } else {
      const text = await response.text();
      value = text.length ? JSON.parse(text) : null;
    }
    if (response.ok) return value;
    throw value;
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = onmessage || (() => {});
      this.nextIndex = 0;
      this.pending = new Map();
      channels.set(this.id, this);
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  function deliverChannel(id, index, message) {
    const channel = channels.get(id);
    if (!channel) return;
    // Messages may arrive out of order; hand them on in the order sent.
    channel.pending.set(index, message);
    while (channel.pending.has(channel.nextIndex)) {
      const m = channel.pending.get(channel.nextIndex);
      channel.pending.delete(channel.nextIndex);
      channel.nextIndex++;
      if (m && m.end) {
        channels.delete(id);
        return;
      }
      try {
        channel.onmessage(m.message);
      } catch (e) {
        console.error('channel handler failed:', e);
      }
    }
  }

  async function listen(event, handler, options = {}) {
    const id = await invoke('plugin:event|listen', {
      event,
      target: options.target === undefined ? null : options.target,
    });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }

  function unlisten(event, id) {
    const map = listeners.get(event);
    if (map) map.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  }

  async function once(event, handler, options = {}) {
    let stop = null;
    stop = await listen(
      event,
      (e) => {
        if (stop) stop();
        handler(e);
      },
      options,
    );
    return stop;
  }

  function deliver(message) {
    const map = listeners.get(message.event);
    if (!map) return;
    for (const [id, handler] of Array.from(map.entries())) {
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (e) {
        console.error('event handler failed:', e);
      }
    }
  }

  function windowCall(cmd, args = {}) {
    return invoke('plugin:window|' + cmd, Object.assign({ label: LABEL }, args));
  }

  const currentWindow = Object.freeze({
    label: LABEL,
    show: () => windowCall('show'),
    hide: () => windowCall('hide'),
    close: () => windowCall('close'),
    setFocus: () => windowCall('set_focus'),
    unminimize: () => windowCall('unminimize'),
    isVisible: () => windowCall('is_visible'),
    innerSize: () => windowCall('inner_size'),
    scaleFactor: () => windowCall('scale_factor'),
    setTheme: (theme) => windowCall('set_theme', { value: theme }),
    destroy: () => windowCall('destroy'),
    // The handler may call event.preventDefault() to keep the window open;
    // otherwise the window is closed once it returns.
    onCloseRequested: (handler) =>
      listen(config.closeRequestedEvent, async () => {
        let prevented = false;
        try {
          await handler({ preventDefault: () => (prevented = true) });
        } catch (e) {
          console.error('close handler failed:', e);
        }
        if (!prevented) await windowCall('destroy');
      }),
    // Files dragged from the desktop over this window: {type: 'enter', paths}
    // once per drag, then {type: 'leave'} or {type: 'drop', paths}.
    onDragDropEvent: async (handler) => {
      const types = ['enter', 'leave', 'drop'];
      const stops = [];
      try {
        for (let i = 0; i < types.length; i++) {
          const type = types[i];
          stops.push(
            await listen(config.dragEvents[i], (e) => {
              if (type === 'leave') return handler({ type });
              const paths = e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : [];
              handler({ type, paths: paths.filter((p) => typeof p === 'string') });
            }),
          );
        }
      } catch (e) {
        stops.forEach((stop) => stop());
        throw e;
      }
      return () => stops.forEach((stop) => stop());
    },
  });

  function pluginNamespace(plugin) {
    return Object.freeze({
      plugin,
      call: (cmd, args = {}) => invoke('plugin:' + plugin + '|' + cmd, args),
    });
  }

  const api = {
    invoke,
    Channel,
    transformCallback: undefined,
    convertFileSrc(path, protocol = 'asset') {
      return protocol + '://localhost/' + encodeURIComponent(path);
    },
    event: Object.freeze({
      listen,
      once,
      unlisten,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload: payload ?? null }),
      emitTo: (target, event, payload) =>
        invoke('plugin:event|emit_to', { target, event, payload: payload ?? null }),
    }),
    window: Object.freeze({ label: LABEL, getCurrent: () => currentWindow }),
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: LABEL }),
      currentWebview: Object.freeze({ label: LABEL, windowLabel: LABEL }),
    }),
    __deliver: deliver,
    __channel: deliverChannel,
  };
  for (const [ns, plugin] of config.namespaces) api[ns] = pluginNamespace(plugin);

  // Plugin scripts that follow replace their namespace with a fuller one.
  Object.defineProperty(window, '__NEMBROSA__', {
    value: api,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
