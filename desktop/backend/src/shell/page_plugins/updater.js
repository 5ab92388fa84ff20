(function (api) {
  // The check's record, with the calls that fetch and install that update.
  function update(record) {
    const channel = (onEvent) => new api.Channel(onEvent);
    return Object.freeze(
      Object.assign({}, record, {
        download: (onEvent) => api.invoke('plugin:updater|download', { rid: record.rid, onEvent: channel(onEvent) }),
        install: () => api.invoke('plugin:updater|install', { rid: record.rid }),
        downloadAndInstall: (onEvent) =>
          api.invoke('plugin:updater|download_and_install', { rid: record.rid, onEvent: channel(onEvent) }),
      }),
    );
  }
  api.updater = Object.freeze({
    plugin: 'updater',
    call: (cmd, args = {}) => api.invoke('plugin:updater|' + cmd, args),
    check: async () => {
      const record = await api.invoke('plugin:updater|check');
      return record ? update(record) : null;
    },
  });
})
