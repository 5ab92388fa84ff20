// A yes/no question inside the page. The cancel button has the first focus, and
// Escape, the backdrop and the close button all cancel.
import { useMessages } from "../i18n/use-messages";
import { Dialog } from "./dialog";
import { Icon } from "./icons";

export interface ConfirmDialogProps {
  open: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  title?: string;
  description?: string;
  confirmText?: string;
  cancelText?: string;
  closeable?: boolean;
  loading?: boolean;
  tone?: "danger" | "default";
}

export function ConfirmDialog({ open, onConfirm, onCancel, title, description, confirmText, cancelText, closeable = true, loading = false, tone = "danger" }: ConfirmDialogProps) {
  const t = useMessages();
  const heading = title ?? t("ui_confirmTitle");
  return (
    <Dialog open={open} onClose={onCancel} role="alertdialog" ariaLabel={heading} closeable={closeable} size="sm">
      <div className="flex gap-3">
        <span className={tone === "danger" ? "text-danger" : "text-accent"}>
          <Icon name={tone === "danger" ? "exclamation" : "exclamation-circle"} />
        </span>
        <div className="flex flex-col gap-1 pe-6">
          <h2 className="font-semibold">{heading}</h2>
          <p className="text-sm text-muted">{description ?? t("ui_confirmDescription")}</p>
        </div>
      </div>
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" data-autofocus="" className="rounded-lg px-3 py-1.5 hover:bg-hover" onClick={onCancel}>
          {cancelText ?? t("ui_no")}
        </button>
        <button
          type="button"
          disabled={loading}
          className={`rounded-lg px-3 py-1.5 text-white disabled:opacity-50 ${tone === "danger" ? "bg-danger" : "bg-accent"}`}
          onClick={onConfirm}
        >
          {confirmText ?? t("ui_yes")}
        </button>
      </div>
    </Dialog>
  );
}
