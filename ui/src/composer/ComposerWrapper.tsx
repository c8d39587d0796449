// Binds the composer to the route, the assistant store and the backend. It
// lives in the main layout, so the composer and its terminals outlive every
// page.
import { useCallback } from 'react';
import { useLocation } from 'react-router';

import {
  assistantConnectionSupportsImages,
  workspaceGetOrCreateSession,
  workspacePickAndStoreImage,
  workspaceStoreImage,
} from '../api/commands';
import { errorText } from '../api/core';
import { readClipboardImage } from '../api/plugins';
import type { ContentPart } from '../api/types';
import { clearConversation, compactSession, forgetRecoverablePrompt, sendPrompt } from '../stores/assistantActions';
import { useAssistantStore } from '../stores/assistantStore';
import { workspaceRoute } from './composerModel';
import { Composer, type ImageResult } from './Composer';

type ImagePart = Extract<ContentPart, { type: 'image' }>;

const NOT_ON_WORKSPACE = 'Open a workspace to chat with the assistant.';

function fail(error: unknown, fallback: string) {
  console.error('[ComposerWrapper]', error);
  return { error: errorText(error, fallback) };
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((done, failed) => {
    const reader = new FileReader();
    reader.onload = () => done(String(reader.result ?? ''));
    reader.onerror = () => failed(reader.error ?? new Error('Could not read the file.'));
    reader.readAsDataURL(file);
  });
}

async function imageFromClipboard(): Promise<File | null> {
  let image: Awaited<ReturnType<typeof readClipboardImage>> | null = null;
  try {
    image = await readClipboardImage();
    const [rgba, size] = await Promise.all([image.rgba(), image.size()]);
    if (!size.width || !size.height) return null;
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    if (!context) return null;
    context.putImageData(new ImageData(new Uint8ClampedArray(rgba), size.width, size.height), 0, 0);
    const blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, 'image/png'));
    return blob ? new File([blob], 'pasted.png', { type: 'image/png' }) : null;
  } catch (error) {
    console.debug('[ComposerWrapper] No clipboard image:', error);
    return null;
  } finally {
    image?.close().catch(() => {});
  }
}

export function ComposerWrapper() {
  const { pathname } = useLocation();
  const { onWorkspace, workspaceKey } = workspaceRoute(pathname);
  const tabKey = `workspace:${workspaceKey}`;
  const sessionId = useAssistantStore((s) => s.activeSessionByTab[tabKey]);
  const streaming = useAssistantStore((s) => (sessionId ? (s.sessions[sessionId]?.isStreaming ?? false) : false));
  const recoverablePrompt = useAssistantStore((s) => (sessionId ? (s.recoverablePrompts[sessionId] ?? '') : ''));
  const agentWorking = onWorkspace && streaming;

  const onSendToChat = useCallback(
    async (message: string, images: ImagePart[]) => {
      if (!onWorkspace) return { error: NOT_ON_WORKSPACE };
      try {
        await sendPrompt(workspaceKey, message, images, {
          noConnection: 'Add an enabled assistant provider connection before sending prompts from this workspace.',
        });
        return {};
      } catch (error) {
        return fail(error, 'Assistant request failed.');
      }
    },
    [onWorkspace, workspaceKey],
  );

  const onAgentCommand = useCallback(
    async (command: string) => {
      if (!onWorkspace) return { error: NOT_ON_WORKSPACE };
      const name = command.trim().split(/\s+/, 1)[0] ?? '';
      if (name === 'clear') {
        try {
          await clearConversation(workspaceKey);
          return { message: 'Conversation history cleared.' };
        } catch (error) {
          return fail(error, 'Clear failed.');
        }
      }
      if (name === 'compact') {
        try {
          const result = await compactSession(
            workspaceKey,
            'Add an enabled assistant provider connection before compacting this workspace session.',
          );
          if (!result?.compaction) return { message: 'There is not enough history to compact yet.' };
          if (result.compaction.strategy === 'session_rotation_summary') {
            return { message: 'Conversation compacted. The CLI session will rotate on the next prompt.' };
          }
          return { message: 'Conversation compacted.' };
        } catch (error) {
          return fail(error, 'Compaction failed.');
        }
      }
      return { error: `Unknown assistant command: /${name}` };
    },
    [onWorkspace, workspaceKey],
  );

  const imageChecks = useCallback(async (): Promise<{ error: string } | null> => {
    const binding = await workspaceGetOrCreateSession(workspaceKey);
    if (!binding.providerConnectionId) return { error: 'Add an enabled assistant provider connection before attaching images.' };
    if (!(await assistantConnectionSupportsImages(binding.providerConnectionId))) {
      return { error: 'The selected model does not support image input.' };
    }
    return null;
  }, [workspaceKey]);

  const onAttachImage = useCallback(
    async (file: File): Promise<ImageResult> => {
      if (!onWorkspace) return { error: NOT_ON_WORKSPACE };
      try {
        const refused = await imageChecks();
        if (refused) return refused;
        const url = await readAsDataUrl(file);
        const dataBase64 = url.slice(url.indexOf(',') + 1);
        const part = await workspaceStoreImage(workspaceKey, dataBase64, file.type, file.name || null);
        return { part: part as ImagePart };
      } catch (error) {
        return fail(error, 'Could not attach image.');
      }
    },
    [onWorkspace, workspaceKey, imageChecks],
  );

  const onPickImage = useCallback(async (): Promise<ImageResult> => {
    if (!onWorkspace) return { error: NOT_ON_WORKSPACE };
    try {
      const refused = await imageChecks();
      if (refused) return refused;
      const part = await workspacePickAndStoreImage(workspaceKey);
      return part ? { part: part as ImagePart } : {};
    } catch (error) {
      return fail(error, 'Could not attach image.');
    }
  }, [onWorkspace, workspaceKey, imageChecks]);

  const onRecoverablePromptConsumed = useCallback(() => {
    if (sessionId) forgetRecoverablePrompt(sessionId);
  }, [sessionId]);

  return (
    <Composer
      pathname={pathname}
      onSendToChat={onSendToChat}
      onAgentCommand={onAgentCommand}
      onAttachImage={onAttachImage}
      onPickImage={onPickImage}
      onReadClipboardImage={imageFromClipboard}
      agentWorking={agentWorking}
      recoverablePrompt={recoverablePrompt}
      onRecoverablePromptConsumed={onRecoverablePromptConsumed}
    />
  );
}
