// The Phone section: the handoff switch, the pairing view with its QR code,
// paired phones and what the endpoint is doing.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { catalogueLocale, onCatalogueLocaleChange } from "../../../i18n/catalogue";
import { useMessages } from "../../../i18n/use-messages";
import { activityLine, isUnavailable, NO_STATUS, normalizeActivity, normalizeStatus, pairingQr, QR_QUIET_ZONE, qrPath, type HandoffActivity } from "../../../phone/handoff";
import { invoke, listen, type HandoffStatus } from "../../../shell";
import { clipboard } from "../../../shell/plugins";
import { errorText, isObject } from "../../../shared/values";
import { Spinner } from "../../../home/spinner";
import { Icon } from "../../../views/icons";
import { toast } from "../../../views/toast";
import { Tooltip } from "../../../views/tooltip";
import { SettingsGroup, SwitchRow } from "../controls";
import type { SectionProps } from "./common";

export const COPIED_MS = 1500;
const QR_PIXELS = 208;

type HandoffCommand = "handoff_status" | "handoff_start" | "handoff_stop" | "handoff_regenerate_token" | "handoff_revoke_all";

export function PhoneSection({ page, openPage, closePage }: SectionProps) {
  const t = useMessages();
  const locale = useSyncExternalStore(onCatalogueLocaleChange, catalogueLocale);
  const [status, setStatus] = useState<HandoffStatus>(NO_STATUS);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [activity, setActivity] = useState<HandoffActivity | null>(null);
  const [copied, setCopied] = useState(false);
  const pairingOpen = page === "phone-pairing";

  // What event handlers read: the latest values, not those of their render.
  const live = useRef({ shown: true, status, pairingOpen, generation: 0, chain: Promise.resolve() as Promise<unknown> });
  live.current.status = status;
  if (live.current.pairingOpen !== pairingOpen) {
    live.current.pairingOpen = pairingOpen;
    live.current.generation += 1;
  }
  const setPairing = (open: boolean) => (open ? openPage("phone-pairing") : closePage?.());

  // Every call goes through one chain so that calls never overlap.
  const call = (cmd: HandoffCommand | "handoff_revoke_device", args?: { deviceId: string }): Promise<HandoffStatus | null> => {
    const run = async (): Promise<HandoffStatus | null> => {
      try {
        let reply: unknown = cmd === "handoff_revoke_device" ? await invoke(cmd, args!) : await invoke(cmd);
        if (cmd === "handoff_stop") reply = await invoke("handoff_status");
        const next = normalizeStatus(reply);
        if (live.current.shown) setStatus(next);
        live.current.status = next;
        return next;
      } catch (e) {
        console.error(`[phone] ${cmd} failed:`, e);
        if (!live.current.shown) return null;
        if (isUnavailable(e)) setUnavailable(true);
        else setError(errorText(e));
        return null;
      }
    };
    const next = live.current.chain.then(run);
    live.current.chain = next;
    return next;
  };

  const busyWhile = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } finally {
      if (live.current.shown) setBusy(false);
    }
  };

  useEffect(() => {
    const state = live.current;
    state.shown = true;
    void call("handoff_status");
    const unlisten = [
      listen("handoff_paired", (payload) => {
        const device = isObject(payload) && isObject(payload.device) ? payload.device : null;
        const pairingId = isObject(payload) ? payload.pairingId : undefined;
        const wasOpen = state.pairingOpen && pairingId === state.status.pairingId;
        const generation = state.generation;
        void call("handoff_status").then((next) => {
          if (!next || !device || !state.shown) return;
          if (!next.devices.some((d) => d.id === device.id)) return;
          if (!wasOpen || !state.pairingOpen || state.generation !== generation) return;
          closeRef.current?.();
          toast.success(t("phonePairingSuccess"));
        });
      }),
      listen("handoff_activity", (payload) => {
        const a = normalizeActivity(payload);
        if (a && state.shown) setActivity(a);
      }),
    ];
    return () => {
      state.shown = false;
      for (const u of unlisten) void u.then((f) => f()).catch(() => undefined);
    };
    // The listeners live as long as the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const closeRef = useRef(closePage);
  closeRef.current = closePage;

  useEffect(() => {
    if (!copied) return;
    const id = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(id);
  }, [copied]);

  const toggle = (on: boolean) =>
    busyWhile(async () => {
      if (on) {
        const next = await call("handoff_start");
        if (next) setPairing(true);
      } else {
        await call("handoff_stop");
        setPairing(false);
        setActivity(null);
      }
    });
  const regenerate = () =>
    busyWhile(async () => {
      await call("handoff_regenerate_token");
      setCopied(false);
    });
  const revoke = (deviceId: string | null) => busyWhile(async () => void (await (deviceId ? call("handoff_revoke_device", { deviceId }) : call("handoff_revoke_all"))));
  const copy = async () => {
    const link = status.pairingUrl;
    if (!link) return;
    try {
      await clipboard.writeText(link);
      setCopied(true);
    } catch (e) {
      console.error("[phone] failed to copy the pairing link:", e);
      setError(errorText(e));
    }
  };

  if (unavailable) {
    return (
      <div className="flex flex-col gap-3" data-phone="unavailable">
        <p>{t("phoneHandoffInfo")}</p>
        <p className="text-sm text-muted">{t("phoneHandoffUnavailable")}</p>
      </div>
    );
  }

  const errorLine = error ? (
    <p role="alert" className="text-sm text-red-600">
      {error}
    </p>
  ) : null;

  if (pairingOpen && status.enabled) {
    return (
      <div className="flex flex-col items-center gap-4" data-phone="pairing">
        <Illustration />
        <p className="text-center">{t("scanPairingCodeInfo")}</p>
        <div className="flex items-center justify-center rounded-lg bg-white" style={{ width: QR_PIXELS, height: QR_PIXELS }}>
          {status.pairingUrl ? <PairingQr link={status.pairingUrl} /> : <span className="text-sm text-neutral-600">{t("noPairingCode")}</span>}
        </div>
        <div className="flex gap-2">
          <button type="button" className="flex items-center gap-1 rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover disabled:opacity-50" disabled={!status.pairingUrl || busy} onClick={() => void copy()}>
            <Icon name={copied ? "check" : "clipboard-copy"} size={16} />
            {copied ? t("copied") : t("copyPairingLink")}
          </button>
          <button type="button" className="flex items-center gap-1 rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover disabled:opacity-50" disabled={busy} onClick={() => void regenerate()}>
            <span className={busy ? "animate-spin" : undefined}>
              <Icon name="refresh" size={16} />
            </span>
            {t("regeneratePairingCode")}
          </button>
        </div>
        {errorLine}
      </div>
    );
  }

  const line = activityLine(activity);
  const date = (iso: string) => {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso : new Intl.DateTimeFormat(locale, { dateStyle: "medium" }).format(d);
  };
  return (
    <div className="flex flex-col gap-4" data-phone="section">
      <div className="flex items-center gap-4 rounded-lg p-4 ring-1 ring-line">
        <Illustration />
        <div className="flex flex-col gap-1">
          <h4 className="font-semibold">{t("phoneHeroTitle")}</h4>
          <p className="text-sm text-muted">{t("phoneHandoffInfo")}</p>
        </div>
      </div>
      <SettingsGroup title={t("phoneConnection")}>
        <SwitchRow label={t("allowPhoneRecordings")} description={t("phoneHandoffToggleInfo")} checked={status.enabled} disabled={busy} onChange={(on) => void toggle(on)} />
        {status.enabled ? (
          <div className="flex items-center justify-between gap-3 px-3 py-2">
            <div className="flex flex-col">
              <span>{t("pairAPhone")}</span>
              <span className="text-sm text-muted">{t("phonePairDescription")}</span>
            </div>
            <button type="button" className="flex items-center gap-1 rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50" disabled={busy} onClick={() => setPairing(true)}>
              <Icon name="qrcode" size={16} />
              {t("phoneShowCode")}
            </button>
          </div>
        ) : null}
      </SettingsGroup>
      <SettingsGroup title={t("phonePairedDevices")}>
        {status.devices.length === 0 ? <p className="px-3 py-2 text-sm text-muted">{t("phoneNoPairedDevices")}</p> : null}
        {status.devices.map((d) => (
          <div key={d.id} className="flex items-center justify-between gap-3 px-3 py-2" data-device={d.id}>
            <div className="flex flex-col">
              <span>{d.name}</span>
              <span className="text-sm text-muted">{t("phonePairedOn", { date: date(d.pairedAt) })}</span>
            </div>
            <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50" aria-label={t("phoneRevokeDeviceNamed", { name: d.name })} disabled={busy} onClick={() => void revoke(d.id)}>
              {t("phoneRevokeDevice")}
            </button>
          </div>
        ))}
        {status.devices.length > 1 ? (
          <div className="flex justify-end px-3 py-2">
            <Tooltip title={t("revokeAllPhonesInfo")}>
              <button type="button" className="rounded-lg px-3 py-1 text-sm text-red-600 ring-1 ring-line hover:bg-hover disabled:opacity-50" disabled={busy} onClick={() => void revoke(null)}>
                {t("revokeAllPhones")}
              </button>
            </Tooltip>
          </div>
        ) : null}
      </SettingsGroup>
      {errorLine}
      {status.enabled ? (
        <section className="flex flex-col gap-1" aria-label={t("phoneActivity")}>
          <h3 className="text-sm font-semibold text-muted">{t("phoneActivity")}</h3>
          <div className="flex items-center gap-2 text-sm" data-activity={activity?.state ?? "none"}>
            {busy || line.busy ? <Spinner size={16} /> : <Icon name="device-mobile" size={16} />}
            <span className={line.failed ? "text-red-600" : undefined}>{line.message ?? t(line.key)}</span>
          </div>
        </section>
      ) : null}
      <p className="flex items-start gap-2 text-sm text-muted">
        <Icon name="shield-check" size={16} />
        <span>{t("phoneHandoffRelayNote")}</span>
      </p>
    </div>
  );
}

function Illustration() {
  return (
    <span className="flex size-16 shrink-0 items-center justify-center rounded-full bg-hover text-accent">
      <Icon name="device-mobile" size={32} />
    </span>
  );
}

export function PairingQr({ link }: { link: string }) {
  const t = useMessages();
  const drawn = useMemo(() => {
    try {
      const qr = pairingQr(link);
      return { side: qr.size + 2 * QR_QUIET_ZONE, path: qrPath(qr) };
    } catch (e) {
      console.error("[phone] failed to draw the pairing code:", e);
      return null;
    }
  }, [link]);
  if (!drawn) return <span className="p-2 text-center text-sm text-red-600">{t("pairingQrCodeError")}</span>;
  return (
    <svg role="img" aria-label={t("pairingQrCode")} width={QR_PIXELS} height={QR_PIXELS} viewBox={`0 0 ${drawn.side} ${drawn.side}`} shapeRendering="crispEdges" data-qr-modules={drawn.side}>
      <rect width={drawn.side} height={drawn.side} fill="#fff" />
      <path d={drawn.path} fill="#000" />
    </svg>
  );
}
